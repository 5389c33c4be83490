#pragma once
// The report of an error that ended a start or a run: the error's kind and its text.
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace velmora {

// The error's kind: the name of its class without namespaces ("FileNotFoundError",
// "system_error"), a library's exception wrapper left out.
inline std::string error_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  constexpr std::string_view wrapper = "boost::wrapexcept<";
  if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  }
  // The last name at the outer level: "a::b::C<x::Y>" gives "C<x::Y>".
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

// One line: kind, ": ", text ("FileNotFoundError: Factory tuning file not found: ..."); "unknown
// error" for a throw of something that is not an exception.
inline std::string error_report(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_kind(ex) + ": " + ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velmora
