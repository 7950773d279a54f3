// Registration of the pointer shader's CPU programs with the graphics layer (once per process).
#pragma once

namespace lumaro::capture {

void register_pointer_programs();

}  // namespace lumaro::capture
