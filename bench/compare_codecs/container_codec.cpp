// Our .vesk container as rows of the benchmark.
//
// NOT WIRED YET: the encoder and the reader are being written. When they land,
// this file returns two or three codecs, one per quality setting, each doing:
//   encode:       VESKCompressor on the cube (one chunk, with residuals), then
//                 save_vesk into `dir`;
//   decode_frame: VESKReader on the saved container, the frame's window;
//   read_series:  VESKReader, the pixel's series.
// The middle setting answers sets_tolerance() with true: its measured max
// error and RMSE become the tolerances of the LERC and ZFP rows.
// Until then no row is made for it (no placeholder numbers), and the
// tolerances come from --max-error and --rmse.

#include "codec.hpp"

namespace bench {

std::vector<std::unique_ptr<Codec>> make_container_codecs(std::string& status) {
  status = "The .vesk container is not wired into this benchmark yet (encoder and reader pending)";
  return {};
}

}  // namespace bench
