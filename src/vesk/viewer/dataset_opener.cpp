#include "vesk/core/errors.hpp"
#include "vesk/viewer/viewer_source.hpp"

namespace vesk::viewer {

ContainerOpener dataset_opener() {
  return [](const OpenRequest&) -> OpenedContainer {
    throw RuntimeError("reading containers needs the dataset layer, which this build lacks");
  };
}

}  // namespace vesk::viewer
