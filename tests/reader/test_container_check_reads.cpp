// The checks of opening read every chunk's head. A head that could not be
// read for a failure of the moment (here the stream the container is read
// from failing after its opening) says nothing of the chunk: the check
// reports the failure instead of passing a container it did not see.

#include <gtest/gtest.h>

#include <istream>
#include <streambuf>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"
#include "test_reader_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"

using namespace vesk;
using namespace vesk::reader_test;

namespace {

// Serves `bytes` until `failing` is set; from then on every read and seek fails.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string bytes) : bytes_(std::move(bytes)) { seekpos(0, std::ios_base::in); }
  bool failing = false;

 protected:
  int_type underflow() override {
    if (failing || gptr() == egptr()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override { return failing ? 0 : std::streambuf::xsgetn(s, n); }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (failing || pos < 0 || pos > static_cast<off_type>(bytes_.size())) return pos_type(off_type(-1));
    setg(bytes_.data(), bytes_.data() + static_cast<off_type>(pos), bytes_.data() + bytes_.size());
    return pos;
  }

 private:
  std::string bytes_;
};

}  // namespace

TEST(ContainerCheckReads, AHeadUnreadForAFailureOfTheMomentFailsTheCheck) {
  test::TempDir dir;
  const TrainedChunk& chunk = pixel_chunk();
  const auto file = write_one_chunk_container(dir / "c.vesk", chunk);
  FailingBuf buf(test::read_text(file));
  std::istream stream(&buf);
  const Container c(stream);
  check_opening(c, file);  // the stream still reads: the heads are checked
  buf.failing = true;
  EXPECT_THROW(check_opening(c, file), ResourceError);
}
