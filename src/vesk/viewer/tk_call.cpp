/*
 * Runs Tcl commands for the viewer and carries values both ways between C++ and the interpreter.
 * Both forms of call, and list through them, end in eval_words, which turns a failed command into
 * an exception; in the other direction dispatch turns a C++ handler's exception into a Tcl error.
 * Results and error texts share the interpreter's one result slot, so they are copied out before
 * another command runs.
 */
#include "vesk/viewer/tk_call.hpp"

#include <tcl.h>

#include <memory>

#include "vesk/core/errors.hpp"

namespace vesk::viewer::tk {

namespace {

std::string eval_words(Tcl_Interp* interp, const std::vector<std::string_view>& words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  for (auto w : words) {
    Tcl_Obj* o = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
    // A new object starts without references. Holding one keeps it alive through the evaluation,
    // and the decrement afterwards frees it unless Tcl kept its own.
    Tcl_IncrRefCount(o);
    objs.push_back(o);
  }
  const int rc = Tcl_EvalObjv(interp, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  for (auto* o : objs) Tcl_DecrRefCount(o);
  std::string result = Tcl_GetStringResult(interp);
  if (rc != TCL_OK) throw RuntimeError(result);
  return result;
}

// Gives the handler a fixed heap address that Tcl can carry as client data; it lives as long as
// the command does.
struct HandlerBox {
  Handler fn;
};

int dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* box = static_cast<HandlerBox*>(data);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
  // A C++ exception must not unwind through Tcl's C frames, so it becomes an error result here.
  try {
    box->fn(args);
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
    return TCL_ERROR;
  }
  // Commands run by the handler leave their own results behind; without the reset the last of them
  // would become this command's result.
  Tcl_ResetResult(interp);
  return TCL_OK;
}

void drop_handler(ClientData data) { delete static_cast<HandlerBox*>(data); }

}  // namespace

std::string call(Tcl_Interp* interp, const std::vector<std::string>& words) {
  std::vector<std::string_view> v(words.begin(), words.end());
  return eval_words(interp, v);
}

std::string call(Tcl_Interp* interp, std::initializer_list<std::string_view> words) {
  return eval_words(interp, std::vector<std::string_view>(words));
}

std::string list(Tcl_Interp* interp, const std::vector<std::string>& items) {
  std::vector<std::string> words = {"list"};
  words.insert(words.end(), items.begin(), items.end());
  return call(interp, words);
}

double to_double(Tcl_Interp* interp, const std::string& text) {
  double v = 0;
  Tcl_Obj* o = Tcl_NewStringObj(text.c_str(), -1);
  Tcl_IncrRefCount(o);
  const int rc = Tcl_GetDoubleFromObj(interp, o, &v);
  Tcl_DecrRefCount(o);
  if (rc != TCL_OK) throw ValueError("expected a number, got '" + text + "'");
  return v;
}

long long to_int(Tcl_Interp* interp, const std::string& text) {
  Tcl_WideInt v = 0;
  Tcl_Obj* o = Tcl_NewStringObj(text.c_str(), -1);
  Tcl_IncrRefCount(o);
  const int rc = Tcl_GetWideIntFromObj(interp, o, &v);
  Tcl_DecrRefCount(o);
  if (rc != TCL_OK) throw ValueError("expected an integer, got '" + text + "'");
  return static_cast<long long>(v);
}

// Tcl's own rules apply, so "yes", "on" and "true" are accepted as well as numbers.
bool to_bool(Tcl_Interp* interp, const std::string& text) {
  int v = 0;
  Tcl_Obj* o = Tcl_NewStringObj(text.c_str(), -1);
  Tcl_IncrRefCount(o);
  const int rc = Tcl_GetBooleanFromObj(interp, o, &v);
  Tcl_DecrRefCount(o);
  if (rc != TCL_OK) throw ValueError("expected a truth value, got '" + text + "'");
  return v != 0;
}

void create_command(Tcl_Interp* interp, const std::string& name, Handler handler) {
  // Tcl takes over the box and passes it to drop_handler when the command is deleted or replaced,
  // so it is not freed here.
  auto* box = new HandlerBox{std::move(handler)};
  Tcl_CreateObjCommand(interp, name.c_str(), dispatch, box, drop_handler);
}

std::string get_var(Tcl_Interp* interp, const std::string& name) {
  const char* v = Tcl_GetVar(interp, name.c_str(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!v) throw RuntimeError(Tcl_GetStringResult(interp));
  return v;
}

void set_var(Tcl_Interp* interp, const std::string& name, const std::string& value) {
  if (!Tcl_SetVar(interp, name.c_str(), value.c_str(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw RuntimeError(Tcl_GetStringResult(interp));
  }
}

void update(Tcl_Interp* interp) { call(interp, {"update"}); }

// Events that become ready while earlier ones are being handled are run and counted too.
int process_ready_events() {
  int n = 0;
  while (Tcl_DoOneEvent(TCL_DONT_WAIT)) ++n;
  return n;
}

}  // namespace vesk::viewer::tk
