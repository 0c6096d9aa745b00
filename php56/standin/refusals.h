// Refusals: engine calls a test has told to fail, as a host that refuses a module would, so that
// the module's handling of each refusal can be seen.
//
// Thread-safe: set from the test's thread, read by engine calls on any thread.
#pragma once

namespace tallowcask::standin {

// Whether the engine function `call` is to fail (see engine_refuse).
bool refused(const char* call);

}  // namespace tallowcask::standin
