// What the session core does with a PointerShape before the device sees it: the check that a
// shape is well formed, the halving that keeps every shape within 256 x 256 pixels, and the
// PointerShapeSlot through which the capture hands the current shape to the cursor source.
// (The constructors from captured BGRA images are PointerShape::from_bgra / from_xor_bgra.)
//
// The functions are pure and safe from any thread. PointerShapeSlot is shared by std::shared_ptr
// between the capture (which writes it) and the cursor source (which reads it); its mutex is
// held only to swap or copy one shape reference, never while a shape is built or destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lumaro/host_core/pointer_source.h"

namespace lumaro::host_core {

// The largest side of a shape the device receives.
inline constexpr std::uint32_t MAX_DEVICE_POINTER_SIDE = 256;

// Width and height at least 1, exactly width x height x 4 pixel bytes, hot spot inside.
bool pointer_shape_is_valid(const PointerShape& shape);

// A shape ready for the device and the picture size it is drawn against.
struct HalvedPointerShape {
  SharedPointerShape shape;  // at most 256 x 256; null when the input was null or malformed
  PictureSize picture;
};

// Halves `shape` (2 x 2 pixels into one, alpha-weighted colour) and the picture with it until
// the shape fits in 256 x 256. A shape that fits already is returned as the same object with the
// picture unchanged.
HalvedPointerShape halve_pointer_shape(const SharedPointerShape& shape, PictureSize picture);

class PointerShapeSlot {
 public:
  // Replaces the held shape (null empties the slot). The old reference is dropped after unlocking.
  void put(SharedPointerShape shape);
  void clear() { put(nullptr); }
  // Another reference to the held shape, or null.
  SharedPointerShape current() const;

 private:
  mutable std::mutex mutex_;
  SharedPointerShape shape_;
};

using SharedPointerShapeSlot = std::shared_ptr<PointerShapeSlot>;

}  // namespace lumaro::host_core
