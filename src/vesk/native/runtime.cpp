/*
 * Holds one process-wide table of trainer factories, decoder factories and an adapter listing, and
 * builds runtime objects from it. A device name is turned into a slot number, the slot is read or
 * written under the table's mutex, and the make functions call the factory they got back after the
 * lock is released. The table starts with the CPU classes in place, so no registration call is
 * needed before the first CPU object is made. The base class bodies here are the fallbacks for
 * optional operations, and they throw an error naming the member called.
 */
#include "vesk/native/runtime.hpp"

#include <array>
#include <mutex>

#include "vesk/core/errors.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/trainer.hpp"

namespace vesk::native {

namespace {

// Being [[noreturn]], this and its two wrappers let the value-returning defaults below consist of
// a single call without a return statement.
[[noreturn]] void not_offered(const char* kind, const char* member) {
  throw RuntimeError(std::string("this native runtime ") + kind + " does not offer " + member);
}

[[noreturn]] void trainer_lacks(const char* member) { not_offered("trainer", member); }
[[noreturn]] void decoder_lacks(const char* member) { not_offered("decoder", member); }

// The slot numbers index the factory arrays and both name tables at the end of the file, so a new
// device needs the same position in all of them. Matching is exact and case-sensitive: "CPU"
// throws.
std::size_t device_index(std::string_view device) {
  if (device == "cpu") return 0;
  if (device == "wgpu") return 1;
  if (device == "cuda") return 2;
  throw ValueError("native runtime device must be 'cpu', 'wgpu' or 'cuda', got '" + std::string(device) + "'");
}

// The mutex guards the three other members. An empty std::function in a slot means that the device
// has no class of that kind.
struct Registry {
  std::mutex mutex;
  std::array<TrainerFactory, 3> trainers;
  std::array<DecoderFactory, 3> decoders;
  AdapterListing listing;

  // Takes no lock itself: the caller holds the mutex, or is the only one who can see the object
  // yet. All slots are emptied first so that GPU factories registered earlier do not survive.
  void reset() {
    trainers = {};
    decoders = {};
    listing = nullptr;
    trainers[0] = [](const std::string& json) { return std::make_unique<NativeTrainer>(json); };
    decoders[0] = [](const std::string& json) { return std::make_unique<NativeDecoder>(json); };
  }
};

Registry& registry() {
  // The local static is initialised once even when several threads arrive together, which is why
  // reset() may run here without the mutex. The object is never deleted, so it stays usable for
  // code that runs during static destruction.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->reset();
    return reg;
  }();
  return *r;
}

}  // namespace

// ---- trainer defaults --------------------------------------------------------

RuntimeTrainer::~RuntimeTrainer() = default;

// These defaults run when a subclass does not override the operation. A subclass that does
// override one must also override the matching has_ query, which otherwise keeps answering false.
NDArray<float> RuntimeTrainer::forward(FloatView) { trainer_lacks("forward"); }
std::optional<double> RuntimeTrainer::train_step_streaming(FloatView, FloatView, double, bool) {
  trainer_lacks("train_step_streaming");
}
std::optional<double> RuntimeTrainer::train_step_streaming_f16(FloatView, WordView, double, bool) {
  trainer_lacks("train_step_streaming_f16");
}
std::int64_t RuntimeTrainer::set_loss_weights(FloatView) { trainer_lacks("set_loss_weights"); }
StepProfile RuntimeTrainer::profile_train_step(FloatView, FloatView, double) { trainer_lacks("profile_train_step"); }
std::int64_t RuntimeTrainer::upload_training_pool(FloatView, FloatView) { trainer_lacks("upload_training_pool"); }
void RuntimeTrainer::clear_training_pools() { trainer_lacks("clear_training_pools"); }
std::int64_t RuntimeTrainer::append_indexed_training_pool(WordView, WordView, bool, FloatView, std::int64_t,
                                                          std::int64_t) {
  trainer_lacks("append_indexed_training_pool");
}
std::int64_t RuntimeTrainer::select_training_pool(std::int64_t) { trainer_lacks("select_training_pool"); }
void RuntimeTrainer::set_training_pool_importance_alpha(double) { trainer_lacks("set_training_pool_importance_alpha"); }
std::int64_t RuntimeTrainer::refresh_training_pool_cdf() { trainer_lacks("refresh_training_pool_cdf"); }
std::int64_t RuntimeTrainer::update_training_pool_cdf(FloatView) { trainer_lacks("update_training_pool_cdf"); }
double RuntimeTrainer::train_step_from_pool(std::int64_t, double, bool) { trainer_lacks("train_step_from_pool"); }
StepProfile RuntimeTrainer::profile_train_step_from_pool(std::int64_t, double, bool) {
  trainer_lacks("profile_train_step_from_pool");
}
double RuntimeTrainer::train_step_from_pool_range(std::int64_t, std::int64_t, std::int64_t, double) {
  trainer_lacks("train_step_from_pool_range");
}
void RuntimeTrainer::train_step_from_pool_async(std::int64_t, double, bool) {
  trainer_lacks("train_step_from_pool_async");
}
void RuntimeTrainer::train_step_from_pool_range_async(std::int64_t, std::int64_t, std::int64_t, double) {
  trainer_lacks("train_step_from_pool_range_async");
}

// ---- decoder defaults --------------------------------------------------------

RuntimeDecoder::~RuntimeDecoder() = default;

std::int64_t RuntimeDecoder::load_weight_unpack(std::span<const std::uint8_t>, std::span<const std::uint32_t>) {
  decoder_lacks("load_weight_unpack");
}
NDArray<float> RuntimeDecoder::forward_area(FloatView, WordView, FloatView, FloatView) {
  decoder_lacks("forward_area");
}

// ---- registry ------------------------------------------------------------------

void register_trainer_class(std::string_view device, TrainerFactory factory) {
  // The name is resolved before the lock is taken, so an unknown device throws with the table
  // untouched.
  const std::size_t i = device_index(device);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.trainers[i] = std::move(factory);
}

void register_decoder_class(std::string_view device, DecoderFactory factory) {
  const std::size_t i = device_index(device);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.decoders[i] = std::move(factory);
}

// nullptr becomes an empty std::function, so removal is a registration of nothing. This works for
// "cpu" too, whose built-in class then stays away until a reset or a new registration.
void unregister_trainer_class(std::string_view device) { register_trainer_class(device, nullptr); }
void unregister_decoder_class(std::string_view device) { register_decoder_class(device, nullptr); }

TrainerFactory find_trainer_class(std::string_view device) {
  const std::size_t i = device_index(device);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The copy is made while the lock is held, so the caller can go on using it even if another
  // thread replaces or removes the slot.
  return r.trainers[i];
}

DecoderFactory find_decoder_class(std::string_view device) {
  const std::size_t i = device_index(device);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.decoders[i];
}

void set_wgpu_adapters_json(AdapterListing listing) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.listing = std::move(listing);
}

AdapterListing find_wgpu_adapters_json() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.listing;
}

// A listing alone is enough for true. After a reset the CPU trainer in slot 0 already answers
// true, so false needs both CPU classes unregistered as well.
bool runtime_present() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < 3; ++i) {
    if (r.trainers[i] || r.decoders[i]) return true;
  }
  return static_cast<bool>(r.listing);
}

void reset_runtime_registry() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.reset();
}

// The factory runs outside the registry lock, so a slow construction does not hold up other
// threads and a factory may itself use the registry. An unknown device fails earlier, with the
// ValueError from the lookup.
std::unique_ptr<RuntimeTrainer> make_runtime_trainer(std::string_view device, const std::string& config_json) {
  TrainerFactory f = find_trainer_class(device);
  if (!f)
    throw RuntimeError("no native runtime trainer " + std::string(trainer_class_name(device)) + " for device '" +
                       std::string(device) + "'");
  return f(config_json);
}

std::unique_ptr<RuntimeDecoder> make_runtime_decoder(std::string_view device, const std::string& config_json) {
  DecoderFactory f = find_decoder_class(device);
  if (!f)
    throw RuntimeError("no native runtime decoder " + std::string(decoder_class_name(device)) + " for device '" +
                       std::string(device) + "'");
  return f(config_json);
}

// Answers for each known device whether or not a factory is registered, which the error message
// above relies on. The view points at a string literal and never dangles.
std::string_view trainer_class_name(std::string_view device) {
  static constexpr std::string_view names[3] = {"NativeTrainer", "NativeWgpuTrainer", "NativeCudaTrainer"};
  return names[device_index(device)];
}

std::string_view decoder_class_name(std::string_view device) {
  static constexpr std::string_view names[3] = {"NativeDecoder", "NativeWgpuDecoder", "NativeCudaDecoder"};
  return names[device_index(device)];
}

}  // namespace vesk::native
