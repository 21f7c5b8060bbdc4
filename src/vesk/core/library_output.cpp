#include "vesk/core/library_output.hpp"

#include <atomic>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

namespace vesk {

namespace {

// Constant-initialised, so that a program may choose the stream from a static
// initialiser of its own: until it does, the stream is standard error.
std::atomic<std::FILE*> g_stream{nullptr};
std::atomic<bool> g_stream_set{false};
std::atomic<bool> g_warnings_only{false};
std::mutex g_write_mutex;
std::atomic<int> g_prefixes{0};

struct ThreadLines {
  std::string prefix;
  bool at_line_start = true;
};
ThreadLines& thread_lines() {
  thread_local ThreadLines lines;
  return lines;
}
// Whether this thread ever set a prefix. The first touch of thread_lines()
// registers a destructor for the thread's exit, which ends the process when
// memory is short: a thread that never set a prefix (a pool's worker) writes
// without that touch. A bool registers nothing.
thread_local bool t_prefix_ever_set = false;
const std::string kNoPrefix;

bool is_warning(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with("Warning");
}

// Holds a thread's text until an end of line or a flush, then hands the
// complete lines to library_write.
class LineBuffer : public std::streambuf {
 public:
  ~LineBuffer() override {
    // At thread exit nobody can be told that the last piece was lost.
    try {
      if (!pending_.empty()) library_write(pending_);
    } catch (...) {
    }
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    pending_.push_back(c);
    if (c == '\n') emit_lines();
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    if (std::string_view(s, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) emit_lines();
    return n;
  }
  int sync() override {
    if (!pending_.empty()) library_write(pending_);
    pending_.clear();
    return 0;
  }

 private:
  void emit_lines() {
    const std::size_t end = pending_.rfind('\n') + 1;
    library_write(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
  }
  std::string pending_;
};

}  // namespace

void set_library_output(std::FILE* stream) {
  g_stream.store(stream);
  g_stream_set.store(true);
}
std::FILE* library_output() { return g_stream_set.load() ? g_stream.load() : stderr; }

void set_library_output_warnings_only(bool only) { g_warnings_only.store(only); }
bool library_output_warnings_only() { return g_warnings_only.load(); }

namespace {

void write_out(std::string_view text, bool warning) {
  std::FILE* out = library_output();
  if (!out || text.empty()) return;
  if (g_warnings_only.load() && !warning && !is_warning(text)) return;
  std::string prefixed;
  ThreadLines* lines = t_prefix_ever_set ? &thread_lines() : nullptr;
  if (lines && !lines->prefix.empty()) {
    for (const char c : text) {
      if (lines->at_line_start && c != '\n') prefixed += lines->prefix;
      lines->at_line_start = c == '\n';
      prefixed += c;
    }
    text = prefixed;
  }
  std::lock_guard lock(g_write_mutex);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

void library_write(std::string_view text) { write_out(text, false); }
void library_write_warning(std::string_view text) { write_out(text, true); }

LibraryLinePrefix::LibraryLinePrefix(std::string prefix) {
  ThreadLines& lines = thread_lines();
  t_prefix_ever_set = true;
  previous_ = std::exchange(lines.prefix, std::move(prefix));
  lines.at_line_start = true;
  g_prefixes.fetch_add(1);
}

LibraryLinePrefix::~LibraryLinePrefix() {
  thread_lines().prefix = std::move(previous_);
  g_prefixes.fetch_sub(1);
}

const std::string& library_line_prefix() { return t_prefix_ever_set ? thread_lines().prefix : kNoPrefix; }
bool library_line_prefixes_active() { return g_prefixes.load() > 0; }

std::ostream& lib_cout() {
  thread_local LineBuffer buffer;
  thread_local std::ostream stream(&buffer);
  return stream;
}

}  // namespace vesk
