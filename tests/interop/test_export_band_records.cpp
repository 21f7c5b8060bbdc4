// A container whose band records are fewer or more than its bands (as older
// library-road writers stored them) answers every band of its shape on each
// road: the dataset's band names, GeoTIFF and labelled (NetCDF) exports, and
// the cube service. A band past the records is named as a band of a
// container without records is; a record past the bands is unused.

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/server/cube_server.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;

TEST(ExportBandRecords, EveryBandOfTheShapeIsAnsweredWhateverTheRecordCount) {
  struct Case {
    const char* name;
    std::function<void(Meta&)> records;
    std::vector<std::string> names;        // the dataset's, and so the labelled variables'
    std::vector<std::string> descriptions;  // of the GeoTIFF bands
    Json service_names;                    // the cube service's "band_names"
  };
  const Case cases[] = {
      {"one record for two bands", [](Meta& m) { m.bands.pop_back(); }, {"b0", "B2"}, {"b0", ""},
       Json::array({"b0", nullptr})},
      {"three records for two bands", [](Meta& m) { m.bands.push_back(BandInfo{.name = "extra", .unit = "K"}); },
       {"b0", "b1"}, {"b0", "b1"}, Json::array({"b0", "b1"})},
      {"no records", [](Meta& m) { m.bands.clear(); }, {}, {"", ""}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dataset_test::Grid g = dataset_test::grid({});
    c.records(g.meta);
    const fs::path file = dataset_test::write_grid(dir / "c.vesk", g);
    auto ds = vesk::open(file);
    ASSERT_EQ(ds->n_bands(), 2);
    EXPECT_EQ(ds->band_names(), c.names);

    const auto tifs = save_all_tifs(*ds, dir / "tif", {.progress = false});
    ASSERT_EQ(tifs.size(), 4u);
    std::unique_ptr<GDALDataset> t(GDALDataset::Open(tifs[0].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->GetRasterCount(), 2);
    for (int b = 0; b < 2; ++b) EXPECT_EQ(t->GetRasterBand(b + 1)->GetDescription(), c.descriptions[std::size_t(b)]);

    const LabelledDataset x = dataset_to_xarray(*ds, std::vector<std::int64_t>{0});
    std::vector<std::string> variables;
    for (const LabelledVariable& v : x.variables) variables.push_back(v.name);
    EXPECT_EQ(variables, c.names.empty() ? (std::vector<std::string>{"band_0", "band_1"}) : c.names);
    EXPECT_TRUE(x.variables.back().attrs.empty());  // the unused record's unit is no band's

    CubeService service(dir.path());
    const Json m = service.get_metadata(service.load("c.vesk", "native_cpu"));
    EXPECT_EQ(m["band_names"], c.service_names);
    ASSERT_EQ(m["bands"].size(), 2u);
    EXPECT_EQ(m["bands"][1]["name"], c.service_names.is_null() ? Json(nullptr) : c.service_names[1]);
  }
}

}  // namespace
}  // namespace vesk
