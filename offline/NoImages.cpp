// A build without libntfs-3g reads no NTFS volume itself (Images.h).
#include "offline/Images.h"

namespace purgant::offline {

std::unique_ptr<ImageFiles> makeImageFiles() { return nullptr; }

}  // namespace purgant::offline
