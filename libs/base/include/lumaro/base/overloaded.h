// One visitor out of several lambdas, for std::visit.
#pragma once

namespace lumaro::base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace lumaro::base
