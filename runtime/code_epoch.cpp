// The code epoch (runtime/code_epoch.hpp).
#include "runtime/code_epoch.hpp"

#include "platform/image_state.hpp"

namespace qel::code {

u32 epoch = 0;
QEL_IMAGE_KEEP(epoch);  // moved by the library's run when it rebinds code it ran

}  // namespace qel::code
