// The program's own fatal error: an invariant that does not hold ends the process.
//
// panic hands the text and the place in the source to the panic handler (crash reporting sets
// one, which reports the panic on the calling thread), then aborts. The caller says on standard
// error what went wrong, as before; panic adds nothing there.
#pragma once

#include <source_location>
#include <string_view>

namespace lumaro::base {

// Reports a panic; it returns, and the process is then aborted. Must not throw.
using PanicHandler = void (*)(std::string_view text, const std::source_location& where);
// Sets the handler; returns the one before it, which the new one may call on.
PanicHandler set_panic_handler(PanicHandler handler);

[[noreturn]] void panic(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace lumaro::base
