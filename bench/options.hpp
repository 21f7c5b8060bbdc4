#pragma once

// The command line of every benchmark program: flags, options with a value
// (`--name V` or `--name=V`) and positional arguments, each checked as it is
// read. `--help` (or -h) prints the usage and the options; a missing or bad
// value, an unknown option or one argument too many is refused in one line
// that names it, with exit status 2.
//
//   bool quick = false;
//   int rounds = 5;
//   bench_cli::Options opts("bench_x", "What the program measures.");
//   opts.flag("--quick", quick, "shorter timing runs").option("--rounds", "N", rounds, 1, 1000, "rounds");
//   if (const auto status = opts.parse(argc, argv)) return *status;

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench_cli {

class Options {
 public:
  // `about` follows the usage line in --help.
  Options(std::string program, std::string about) : program_(std::move(program)), about_(std::move(about)) {}

  Options& flag(const char* name, bool& out, const char* help) { return add(Spec(name, "", help, Kind::flag, &out)); }

  // Whole numbers from `lo` to `hi`.
  Options& option(const char* name, const char* metavar, int& out, long long lo, long long hi, const char* help) {
    return add_whole(Spec(name, metavar, help, Kind::int32, &out), out, lo, hi);
  }
  Options& option(const char* name, const char* metavar, std::int64_t& out, long long lo, long long hi,
                  const char* help) {
    return add_whole(Spec(name, metavar, help, Kind::int64, &out), out, lo, hi);
  }
  Options& option(const char* name, const char* metavar, std::size_t& out, long long lo, long long hi,
                  const char* help) {
    return add_whole(Spec(name, metavar, help, Kind::size, &out), out, lo, hi);
  }
  // Finite numbers above `above`.
  Options& option(const char* name, const char* metavar, double& out, double above, const char* help) {
    Spec s(name, metavar, help, Kind::real, &out);
    s.above = above;
    s.fallback = text_of(out);
    s.expected = above == 0.0 ? "a positive number" : "a number above " + text_of(above);
    return add(std::move(s));
  }
  // Text; `accepts` (when given) says which, described by `expected`.
  Options& option(const char* name, const char* metavar, std::string& out, const char* help,
                  bool (*accepts)(const std::string&) = nullptr, const char* expected = nullptr) {
    Spec s(name, metavar, help, Kind::text, &out);
    s.accepts = accepts;
    s.expected = expected ? expected : "";
    s.fallback = out;
    return add(std::move(s));
  }
  // Positional arguments, in the order they are declared; each may be left
  // out (the ones after it then too). Same forms as option() without a name.
  template <class T, class... Rest>
  Options& positional(const char* metavar, T& out, Rest&&... rest) {
    option("", metavar, out, std::forward<Rest>(rest)...);
    specs_.back().positional = true;
    return *this;
  }
  // Every positional argument after the declared ones.
  Options& rest(const char* metavar, std::vector<std::string>& out, const char* help) {
    rest_ = &out;
    rest_metavar_ = metavar;
    rest_help_ = help;
    return *this;
  }

  // Reads the command line: nothing to run with the options set, or the
  // status to exit with (0 after --help, 2 when refused).
  std::optional<int> parse(int argc, const char* const* argv, std::FILE* out = stdout, std::FILE* err = stderr) {
    // --help wherever it stands (before a "--"), whatever else the line says.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
      if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
        print_help(out);
        return 0;
      }
    }
    std::size_t next_positional = 0;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (!options_end && arg == "--") {
        options_end = true;
        continue;
      }
      if (!options_end && is_option(argv[i])) {
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        Spec* s = find(name);
        if (!s) return say(err, "unknown option '" + name + "' (--help lists the options)");
        if (s->kind == Kind::flag) {
          if (eq != std::string::npos) return say(err, name + " takes no value, not '" + arg.substr(eq + 1) + "'");
          *static_cast<bool*>(s->out) = true;
        } else {
          std::string value;
          if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
          } else if (i + 1 < argc && !is_option(argv[i + 1])) {
            value = argv[++i];
          } else {
            return say(err, name + " needs a value" + (s->expected.empty() ? "" : " (" + s->expected + ")"));
          }
          if (!take(*s, value)) return say(err, bad_value(*s, value));
        }
        s->given = true;
        continue;
      }
      Spec* s = nullptr;
      while (next_positional < specs_.size() && !s) {
        Spec& c = specs_[next_positional++];
        if (c.positional) s = &c;
      }
      if (s) {
        if (!take(*s, arg)) return say(err, bad_value(*s, arg));
        s->given = true;
      } else if (rest_) {
        rest_->push_back(arg);
      } else {
        return say(err, "unexpected argument '" + arg + "' (--help lists the arguments)");
      }
    }
    return std::nullopt;
  }

  // Whether the command line set the option (or positional, by its metavar).
  bool given(const std::string& name) const {
    for (const Spec& s : specs_)
      if (s.name == name || (s.positional && s.metavar == name)) return s.given;
    return false;
  }

  // A value the program refuses after parse(): the same one line, status 2.
  int refuse(const std::string& name, const std::string& value, const std::string& expected,
             std::FILE* err = stderr) const {
    return *say(err, name + " must be " + expected + ", not '" + value + "'");
  }

 private:
  enum class Kind { flag, int32, int64, size, real, text };
  struct Spec {
    Spec(const char* n, const char* m, const char* h, Kind k, void* o) : name(n), metavar(m), help(h), kind(k), out(o) {}
    std::string name, metavar, help;
    Kind kind;
    void* out;
    long long lo = 0, hi = 0;
    double above = 0.0;
    bool (*accepts)(const std::string&) = nullptr;
    std::string expected, fallback;
    bool positional = false, given = false;
  };

  static std::string text_of(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
  }
  // "--x" and "-x" are options; "-" and negative numbers ("-1", "-.5") are values.
  static bool is_option(const char* a) {
    return a[0] == '-' && a[1] != '\0' && !(a[1] >= '0' && a[1] <= '9') && a[1] != '.';
  }

  template <class T>
  Options& add_whole(Spec s, T value, long long lo, long long hi) {
    s.lo = lo;
    s.hi = hi;
    s.fallback = std::to_string(value);
    s.expected = hi == std::numeric_limits<long long>::max()
                     ? "a whole number of at least " + std::to_string(lo)
                     : "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return add(std::move(s));
  }
  Options& add(Spec s) {
    if (s.kind == Kind::flag) s.expected = "no value";
    specs_.push_back(std::move(s));
    return *this;
  }
  Spec* find(const std::string& name) {
    for (Spec& s : specs_)
      if (!s.positional && s.name == name) return &s;
    return nullptr;
  }

  static bool take(Spec& s, const std::string& v) {
    if (s.kind == Kind::text) {
      if (s.accepts && !s.accepts(v)) return false;
      *static_cast<std::string*>(s.out) = v;
      return true;
    }
    if (v.empty() || v.front() == ' ' || v.front() == '\t') return false;
    char* end = nullptr;
    errno = 0;
    if (s.kind == Kind::real) {
      const double d = std::strtod(v.c_str(), &end);
      if (*end != '\0' || errno == ERANGE || !std::isfinite(d) || !(d > s.above)) return false;
      *static_cast<double*>(s.out) = d;
      return true;
    }
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || n < s.lo || n > s.hi) return false;
    if (s.kind == Kind::int32) *static_cast<int*>(s.out) = static_cast<int>(n);
    if (s.kind == Kind::int64) *static_cast<std::int64_t*>(s.out) = static_cast<std::int64_t>(n);
    if (s.kind == Kind::size) *static_cast<std::size_t*>(s.out) = static_cast<std::size_t>(n);
    return true;
  }
  static std::string bad_value(const Spec& s, const std::string& v) {
    return (s.positional ? s.metavar : s.name) + " must be " + s.expected + ", not '" + v + "'";
  }
  std::optional<int> say(std::FILE* err, const std::string& line) const {
    std::fprintf(err, "%s: %s\n", program_.c_str(), line.c_str());
    return 2;
  }

  void print_help(std::FILE* out) const {
    std::string usage = "usage: " + program_;
    for (const Spec& s : specs_) {
      if (s.positional) continue;
      usage += " [" + s.name + (s.kind == Kind::flag ? "" : " " + s.metavar) + "]";
    }
    std::string closing;
    for (const Spec& s : specs_) {
      if (!s.positional) continue;
      usage += " [" + s.metavar;
      closing += "]";
    }
    usage += closing;
    if (rest_) usage += " [" + rest_metavar_ + " ...]";
    std::fprintf(out, "%s\n\n%s\n\n", usage.c_str(), about_.c_str());
    auto row = [out](const std::string& left, const std::string& help) {
      std::fprintf(out, "  %-24s %s\n", left.c_str(), help.c_str());
    };
    for (const Spec& s : specs_) {
      std::string help = s.help;
      if (s.kind != Kind::flag && !s.fallback.empty() && help.find("(default") == std::string::npos)
        help += " (default " + s.fallback + ")";
      row(s.positional ? s.metavar : s.name + (s.kind == Kind::flag ? "" : " " + s.metavar), help);
    }
    if (rest_) row(rest_metavar_ + " ...", rest_help_);
    row("--help", "this text");
  }

  std::string program_, about_;
  std::vector<Spec> specs_;
  std::vector<std::string>* rest_ = nullptr;
  std::string rest_metavar_, rest_help_;
};

// --batch-cap N|none of the programs that encode: VESKLIB_NATIVE_BATCH_CAP
// for their encodes, a whole number from 1 or "none" (unset). After parse(),
// apply_batch_cap(cap) sets it.
inline bool batch_cap_ok(const std::string& v) {
  if (v == "none") return true;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  return !v.empty() && v.front() >= '0' && v.front() <= '9' && *end == '\0' && errno != ERANGE && n >= 1;
}
inline Options& add_batch_cap(Options& opts, std::string& cap) {
  return opts.option("--batch-cap", "N|none", cap, "VESKLIB_NATIVE_BATCH_CAP of the encodes", batch_cap_ok,
                     "a whole number of at least 1 or none");
}
inline void apply_batch_cap(const std::string& cap) {
  if (cap == "none") {
    ::unsetenv("VESKLIB_NATIVE_BATCH_CAP");
  } else {
    ::setenv("VESKLIB_NATIVE_BATCH_CAP", cap.c_str(), 1);
  }
}

}  // namespace bench_cli
