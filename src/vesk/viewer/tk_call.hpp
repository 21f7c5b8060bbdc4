#pragma once

// Calls into Tcl/Tk by argument lists: every word is its own Tcl_Obj and the
// command runs through Tcl_EvalObjv, so file names, band names or messages
// passed as words are never read as script.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;

namespace vesk::viewer::tk {

// Runs one command; returns its result text. A Tcl error becomes a
// RuntimeError carrying Tcl's message.
std::string call(Tcl_Interp* interp, const std::vector<std::string>& words);
std::string call(Tcl_Interp* interp, std::initializer_list<std::string_view> words);

// The words as one Tcl list (quoted as Tcl needs), for options that take a list.
std::string list(Tcl_Interp* interp, const std::vector<std::string>& items);

double to_double(Tcl_Interp* interp, const std::string& text);
long long to_int(Tcl_Interp* interp, const std::string& text);
bool to_bool(Tcl_Interp* interp, const std::string& text);

// A C++ handler as a Tcl command; the words after the command name are
// passed as text. A handler's exception becomes a Tcl error carrying its
// message (Tk then reports it through its background-error handler).
using Handler = std::function<void(const std::vector<std::string>& args)>;
void create_command(Tcl_Interp* interp, const std::string& name, Handler handler);

// Global Tcl variables.
std::string get_var(Tcl_Interp* interp, const std::string& name);
void set_var(Tcl_Interp* interp, const std::string& name, const std::string& value);

// Runs every pending Tk event (idle callbacks included), as "update".
void update(Tcl_Interp* interp);

// Handles the events that are ready (timers due, window events) without
// waiting; returns how many were handled.
int process_ready_events();

}  // namespace vesk::viewer::tk
