/*
 * Implements in memory the Media Foundation objects that the rest of the program uses: attribute
 * stores, buffers, samples, a device manager, a pool of NV12 surfaces and the encoder enumeration.
 * Creation functions and many methods first ask mf_fault, so an installed hook can make a named
 * operation fail. For surfaces the order is fixed: a device goes into the manager through
 * reset_device, the manager goes to the allocator, initialize_sample_allocator_ex builds the pool,
 * and only then does allocate_sample lend samples. A lent sample returns to its pool when its last
 * reference goes. The hook and the catalog are process-wide, each behind its own mutex.
 */
#include "lumaro/platform/media_foundation.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/platform/d3d11_video.h"
#include "surface_access.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::media_foundation {

namespace {

// Kept as a function-local static, like the hook and the catalog below, so it is built on first
// use and works even when called from another file's static initializer.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
// Returns a bare reference, so hold hook_mutex() for as long as the reference is read or written.
MfFaultHook& hook() {
  static MfFaultHook h;
  return h;
}

std::mutex& catalog_mutex() {
  static std::mutex m;
  return m;
}
// Null until install_transform_catalog runs; guarded by catalog_mutex().
std::shared_ptr<TransformCatalog>& catalog() {
  static std::shared_ptr<TransformCatalog> c;
  return c;
}

}  // namespace

// Replaces the former hook. An empty function turns fault injection off, because mf_fault then
// returns nullopt for every operation.
void set_mf_fault_hook(MfFaultHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

// Asks the hook what should happen to the operation `op`; nullopt means carry on as normal. An
// S_OK answer is read in two ways by the callers: functions that test only for a value return
// success with a null pointer, while those that also test `*f != S_OK` ignore it.
std::optional<HResult> mf_fault(std::string_view op) {
  MfFaultHook h;
  {
    std::lock_guard lock(hook_mutex());
    // Copied so that the hook runs without the mutex held. A hook that itself calls
    // set_mf_fault_hook or mf_fault would otherwise deadlock. It also means a hook just replaced
    // may still be running on another thread.
    h = hook();
  }
  if (!h) return std::nullopt;
  return h(op);
}

// ---- Attributes ---------------------------------------------------------------------------

HResult MfAttributes::put(const Guid& key, Value value) {
  std::lock_guard lock(mutex_);
  // Overwrites any value under the key, whatever its type was: a string stored over an integer
  // leaves only the string.
  values_[key] = std::move(value);
  return S_OK;
}

// Returns a copy, since a reference into the map could dangle as soon as the lock is released and
// another thread writes or deletes the key.
std::optional<MfAttributes::Value> MfAttributes::find(const Guid& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

HResult MfAttributes::set_uint32(const Guid& key, std::uint32_t value) { return put(key, value); }
HResult MfAttributes::set_uint64(const Guid& key, std::uint64_t value) { return put(key, value); }
HResult MfAttributes::set_guid(const Guid& key, const Guid& value) { return put(key, value); }
// Copies the characters, so the caller's view need not outlive the call; set_blob does the same
// with its bytes.
HResult MfAttributes::set_string(const Guid& key, std::u16string_view value) {
  return put(key, std::u16string(value));
}
HResult MfAttributes::set_blob(const Guid& key, std::span<const std::uint8_t> value) {
  return put(key, std::vector<std::uint8_t>(value.begin(), value.end()));
}
HResult MfAttributes::set_unknown(const Guid& key, std::shared_ptr<MfUnknown> value) {
  return put(key, std::move(value));
}

namespace {
// Turns a lookup into a typed result and keeps two failures apart: no value gives
// MF_E_ATTRIBUTENOTFOUND, a value of another type gives MF_E_INVALIDTYPE. Nothing is converted, so
// get_uint64 on a key written by set_uint32 fails.
template <class T>
std::expected<T, HResult> typed(const std::optional<MfAttributes::Value>& v) {
  if (!v) return std::unexpected(MF_E_ATTRIBUTENOTFOUND);
  if (const T* p = std::get_if<T>(&*v)) return *p;
  return std::unexpected(MF_E_INVALIDTYPE);
}
}  // namespace

std::expected<std::uint32_t, HResult> MfAttributes::get_uint32(const Guid& key) const {
  return typed<std::uint32_t>(find(key));
}
std::expected<std::uint64_t, HResult> MfAttributes::get_uint64(const Guid& key) const {
  return typed<std::uint64_t>(find(key));
}
std::expected<Guid, HResult> MfAttributes::get_guid(const Guid& key) const { return typed<Guid>(find(key)); }

// The size is only a snapshot. If the blob grows before the caller comes back with a buffer of
// this size, get_blob answers MF_E_BUFFERTOOSMALL.
std::expected<std::uint32_t, HResult> MfAttributes::get_blob_size(const Guid& key) const {
  auto blob = typed<std::vector<std::uint8_t>>(find(key));
  if (!blob) return std::unexpected(blob.error());
  return static_cast<std::uint32_t>(blob->size());
}

// Returns the number of bytes written, which may be less than out.size(); the rest of `out` is
// left alone. On any error nothing is written, as the size is checked before the copy.
std::expected<std::uint32_t, HResult> MfAttributes::get_blob(const Guid& key, std::span<std::uint8_t> out) const {
  auto blob = typed<std::vector<std::uint8_t>>(find(key));
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() > out.size()) return std::unexpected(MF_E_BUFFERTOOSMALL);
  std::copy(blob->begin(), blob->end(), out.begin());
  return static_cast<std::uint32_t>(blob->size());
}

// A success here always carries a string, possibly an empty one; a missing key is reported as an
// error and not as an empty optional.
std::expected<std::optional<std::u16string>, HResult> MfAttributes::get_allocated_string(const Guid& key) const {
  auto s = typed<std::u16string>(find(key));
  if (!s) return std::unexpected(s.error());
  return std::optional<std::u16string>(std::move(*s));
}

std::expected<std::shared_ptr<MfUnknown>, HResult> MfAttributes::get_unknown(const Guid& key) const {
  return typed<std::shared_ptr<MfUnknown>>(find(key));
}

// Deleting a key that is not there also returns S_OK.
HResult MfAttributes::delete_item(const Guid& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  return S_OK;
}

void MfAttributes::delete_all_items() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::size_t MfAttributes::count() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

// Merges into `target`: keys it shares with this store are overwritten and its other keys stay. If
// a put fails, the items copied before it remain in the target.
HResult MfAttributes::copy_all_items(MfAttributes& target) const {
  std::map<Guid, Value> copy;
  {
    std::lock_guard lock(mutex_);
    // Works from a snapshot so that the two stores' mutexes are never held together. Copying a
    // store onto itself, or two stores onto each other from two threads, would otherwise deadlock.
    copy = values_;
  }
  for (auto& [key, value] : copy) {
    const HResult hr = target.put(key, std::move(value));
    if (failed(hr)) return hr;
  }
  return S_OK;
}

// The size argument is ignored, because the map grows as needed.
ComResult<MfAttributes> mf_create_attributes(std::uint32_t) {
  if (auto f = mf_fault("MFCreateAttributes")) {
    // Success with a null pointer, so callers have to check both the result and the pointer. The
    // other creation functions with this branch behave alike.
    if (*f == S_OK) return ComPtr<MfAttributes>();
    return std::unexpected(*f);
  }
  return std::make_shared<MfAttributes>();
}

ComResult<MfMediaType> mf_create_media_type() {
  if (auto f = mf_fault("MFCreateMediaType")) {
    if (*f == S_OK) return ComPtr<MfMediaType>();
    return std::unexpected(*f);
  }
  return std::make_shared<MfMediaType>();
}

// ---- Memory buffers and samples ------------------------------------------------------------

namespace {

// Bytes on the heap, zeroed at the start. data_ is never resized after construction, which is why
// max_length() can read its size without the mutex and why pointers given out by lock() stay valid
// while the buffer lives.
class MemoryBuffer final : public MfMediaBuffer {
 public:
  explicit MemoryBuffer(std::uint32_t max_length) : data_(max_length) {}

  // The mutex covers only the reading of the fields, not the time until unlock(). Two callers can
  // hold the same pointer at once and must agree between themselves on who writes; the length is
  // the one at the moment of the call.
  std::expected<LockedBuffer, HResult> lock() override {
    std::lock_guard lock(mutex_);
    return LockedBuffer{data_.data(), static_cast<std::uint32_t>(data_.size()), current_};
  }
  HResult unlock() override { return S_OK; }
  std::expected<std::uint32_t, HResult> get_current_length() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  HResult set_current_length(std::uint32_t length) override {
    std::lock_guard lock(mutex_);
    // A length equal to the capacity is allowed; a larger one is refused and the old length stays.
    if (length > data_.size()) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  std::uint32_t max_length() const override { return static_cast<std::uint32_t>(data_.size()); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> data_;
  std::uint32_t current_ = 0;
};

}  // namespace

ComResult<MfMediaBuffer> mf_create_memory_buffer(std::uint32_t max_length) {
  if (auto f = mf_fault("MFCreateMemoryBuffer")) {
    if (*f == S_OK) return ComPtr<MfMediaBuffer>();
    return std::unexpected(*f);
  }
  return std::make_shared<MemoryBuffer>(max_length);
}

HResult MfSample::set_sample_time(std::int64_t time) {
  std::lock_guard lock(sample_mutex_);
  time_ = time;
  return S_OK;
}

std::expected<std::int64_t, HResult> MfSample::get_sample_time() const {
  std::lock_guard lock(sample_mutex_);
  // A time never set is an error, which keeps it distinct from a time of 0.
  if (!time_) return std::unexpected(MF_E_NO_SAMPLE_TIMESTAMP);
  return *time_;
}

HResult MfSample::set_sample_duration(std::int64_t duration) {
  std::lock_guard lock(sample_mutex_);
  duration_ = duration;
  return S_OK;
}

std::expected<std::int64_t, HResult> MfSample::get_sample_duration() const {
  std::lock_guard lock(sample_mutex_);
  if (!duration_) return std::unexpected(MF_E_NO_SAMPLE_TIMESTAMP);
  return *duration_;
}

HResult MfSample::add_buffer(ComPtr<MfMediaBuffer> buffer) {
  // Refusing null here lets convert_to_contiguous_buffer call each buffer without a check.
  if (!buffer) return E_POINTER;
  std::lock_guard lock(sample_mutex_);
  buffers_.push_back(std::move(buffer));
  return S_OK;
}

ComResult<MfMediaBuffer> MfSample::get_buffer_by_index(std::uint32_t index) const {
  std::lock_guard lock(sample_mutex_);
  if (index >= buffers_.size()) return std::unexpected(E_INVALIDARG);
  return buffers_[index];
}

std::uint32_t MfSample::buffer_count() const {
  std::lock_guard lock(sample_mutex_);
  return static_cast<std::uint32_t>(buffers_.size());
}

HResult MfSample::remove_all_buffers() {
  std::lock_guard lock(sample_mutex_);
  buffers_.clear();
  return S_OK;
}

// Joins all buffers into one and makes it the sample's only buffer. Two buffers with current
// lengths of 100 and 50 become one of 150, the second copied to offset 100. A single buffer is
// returned as it is, with no copy, and a sample without buffers gives E_UNEXPECTED.
ComResult<MfMediaBuffer> MfSample::convert_to_contiguous_buffer() {
  std::vector<ComPtr<MfMediaBuffer>> buffers;
  {
    std::lock_guard lock(sample_mutex_);
    buffers = buffers_;
  }
  if (buffers.empty()) return std::unexpected(E_UNEXPECTED);
  if (buffers.size() == 1) return buffers.front();
  // Summed in 64 bits so that the limit test works: two buffers of 3 GiB add up to 6 GiB and are
  // refused, where a 32-bit sum would wrap to 2 GiB.
  std::uint64_t total = 0;
  for (const auto& b : buffers) {
    auto len = b->get_current_length();
    if (!len) return std::unexpected(len.error());
    total += *len;
  }
  if (total > 0xFFFFFFFFu) return std::unexpected(E_OUTOFMEMORY);
  auto joined = std::make_shared<MemoryBuffer>(static_cast<std::uint32_t>(total));
  auto out = joined->lock();
  std::uint32_t at = 0;
  for (const auto& b : buffers) {
    auto in = b->lock();
    if (!in) return std::unexpected(in.error());
    std::memcpy(out->data + at, in->data, in->current_length);
    at += in->current_length;
    b->unlock();
  }
  joined->unlock();
  // A new MemoryBuffer has a current length of 0, so without this call the joined data would look
  // empty to readers.
  joined->set_current_length(at);
  std::lock_guard lock(sample_mutex_);
  // The list is replaced only after every copy has succeeded; an error on the way leaves the
  // sample with its original buffers.
  buffers_.assign(1, joined);
  return joined;
}

ComResult<MfSample> mf_create_sample() {
  if (auto f = mf_fault("MFCreateSample")) {
    if (*f == S_OK) return ComPtr<MfSample>();
    return std::unexpected(*f);
  }
  return std::make_shared<MfSample>();
}

// ---- Device manager --------------------------------------------------------------------------

namespace {

// Holds the device that allocators draw on. Replacing it does not touch existing pools, since an
// allocator reads the device only while it is being initialized.
class DeviceManager final : public MfDxgiDeviceManager {
 public:
  explicit DeviceManager(std::uint32_t token) : token_(token) {}
  HResult reset_device(const ComPtr<D3dDevice>& device, std::uint32_t reset_token) override {
    if (auto f = mf_fault("IMFDXGIDeviceManager::ResetDevice"); f && *f != S_OK) return *f;
    if (!device) return E_INVALIDARG;
    // Only the token handed out together with this manager by mf_create_dxgi_device_manager is
    // accepted.
    if (reset_token != token_) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    device_ = device;
    return S_OK;
  }
  // Null until the first successful reset_device; the allocator turns that into
  // MF_E_NOT_INITIALIZED.
  ComPtr<D3dDevice> device() const override {
    std::lock_guard lock(mutex_);
    return device_;
  }

 private:
  std::uint32_t token_;
  mutable std::mutex mutex_;
  ComPtr<D3dDevice> device_;
};

}  // namespace

std::expected<CreatedDeviceManager, HResult> mf_create_dxgi_device_manager() {
  // Shared by all managers so that their tokens differ: the first gets 0x1000, the next 0x1001,
  // and the token of one is refused by the other. The atomic keeps this true when managers are
  // made on several threads.
  static std::atomic<std::uint32_t> next_token{0x1000};
  if (auto f = mf_fault("MFCreateDXGIDeviceManager")) {
    if (*f == S_OK) return CreatedDeviceManager{0, nullptr};
    return std::unexpected(*f);
  }
  const std::uint32_t token = next_token.fetch_add(1);
  return CreatedDeviceManager{token, std::make_shared<DeviceManager>(token)};
}

// ---- Sample allocator ------------------------------------------------------------------------

namespace {

// One slice of an NV12 texture, offered as a plain media buffer, a DXGI buffer and a 2D buffer.
// All three are views of the same object and share its current length; texture, slice and capacity
// are fixed at construction.
class SurfaceBuffer final : public MfMediaBuffer,
                            public MfDxgiBuffer,
                            public Mf2DBuffer,
                            public std::enable_shared_from_this<SurfaceBuffer> {
 public:
  SurfaceBuffer(ComPtr<D3dTexture2D> texture, std::uint32_t slice, std::uint32_t contiguous)
      : texture_(std::move(texture)), slice_(slice), contiguous_(contiguous) {}

  std::expected<LockedBuffer, HResult> lock() override {
    // The pointer handed out is the Y plane as nv12_planes reports it, not a copy made here. When
    // it reports no planes the lock fails with E_FAIL.
    auto planes = nv12_planes(texture_, slice_);
    if (!planes) return std::unexpected(E_FAIL);
    std::lock_guard lock(mutex_);
    return LockedBuffer{planes->y, contiguous_, current_};
  }
  HResult unlock() override { return S_OK; }
  std::expected<std::uint32_t, HResult> get_current_length() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  HResult set_current_length(std::uint32_t length) override {
    if (auto f = mf_fault("SetCurrentLength"); f && *f != S_OK) return *f;
    if (length > contiguous_) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    current_ = length;
    return S_OK;
  }
  std::uint32_t max_length() const override { return contiguous_; }
  ComResult<MfDxgiBuffer> query_dxgi_buffer() override {
    if (auto f = mf_fault("QueryInterface(IMFDXGIBuffer)"); f && *f != S_OK) return std::unexpected(*f);
    // Shares ownership with the existing reference count but points at the other base class, so
    // holding the interface keeps the whole buffer alive. shared_from_this requires that the
    // object is already owned by a shared_ptr, as make_shared in the allocator ensures.
    return std::shared_ptr<MfDxgiBuffer>(shared_from_this(), static_cast<MfDxgiBuffer*>(this));
  }
  ComResult<Mf2DBuffer> query_2d_buffer() override {
    if (auto f = mf_fault("QueryInterface(IMF2DBuffer)"); f && *f != S_OK) return std::unexpected(*f);
    return std::shared_ptr<Mf2DBuffer>(shared_from_this(), static_cast<Mf2DBuffer*>(this));
  }
  ComResult<D3dTexture2D> get_resource() override {
    if (auto f = mf_fault("IMFDXGIBuffer::GetResource")) {
      if (*f == S_OK) return ComPtr<D3dTexture2D>();
      return std::unexpected(*f);
    }
    return texture_;
  }
  std::expected<std::uint32_t, HResult> get_subresource_index() override {
    if (auto f = mf_fault("GetSubresourceIndex"); f && *f != S_OK) return std::unexpected(*f);
    return slice_;
  }
  std::expected<std::uint32_t, HResult> get_contiguous_length() override {
    if (auto f = mf_fault("GetContiguousLength"); f && *f != S_OK) return std::unexpected(*f);
    return contiguous_;
  }
  // Sets the length directly, past the fault hook in set_current_length, so returning a surface to
  // the pool cannot be made to fail. The pixels of the former frame stay in the texture.
  void reset() {
    std::lock_guard lock(mutex_);
    current_ = 0;
  }
  std::optional<Nv12Planes> planes() const { return nv12_planes(texture_, slice_); }

 private:
  ComPtr<D3dTexture2D> texture_;
  std::uint32_t slice_;
  std::uint32_t contiguous_;
  mutable std::mutex mutex_;
  std::uint32_t current_ = 0;
};

// The pool lives apart from the allocator because both the allocator and the deleter of every lent
// sample hold it. Samples still out therefore stay valid after the allocator is uninitialized,
// given a new pool or destroyed.
struct PoolState {
  struct Slot {
    std::unique_ptr<MfSample> sample;
    std::shared_ptr<SurfaceBuffer> buffer;
    bool out = false;
  };
  std::mutex mutex;
  std::vector<Slot> slots;

  // Called by the deleter of a lent sample. It takes the pool mutex, so the last reference to a
  // sample must not be dropped by code that already holds that mutex.
  void give_back(std::size_t index) {
    std::lock_guard lock(mutex);
    if (index >= slots.size()) return;
    auto& slot = slots[index];
    // A fresh sample over the same surface: no time, duration or attributes carry over.
    slot.sample = std::make_unique<MfSample>();
    slot.buffer->reset();
    // The borrower may have removed or added buffers on the old sample; attaching the slot's own
    // surface again puts it back at index 0.
    slot.sample->add_buffer(slot.buffer);
    slot.out = false;
  }
};

class SampleAllocator final : public MfVideoSampleAllocatorEx,
                              public MfVideoSampleAllocatorCallback,
                              public std::enable_shared_from_this<SampleAllocator> {
 public:
  ComPtr<MfVideoSampleAllocatorCallback> callback() {
    return std::shared_ptr<MfVideoSampleAllocatorCallback>(shared_from_this(),
                                                            static_cast<MfVideoSampleAllocatorCallback*>(this));
  }
  ComResult<MfVideoSampleAllocatorCallback> query_callback() override {
    if (auto f = mf_fault("QueryInterface(IMFVideoSampleAllocatorCallback)"); f && *f != S_OK) {
      return std::unexpected(*f);
    }
    return callback();
  }
  HResult set_direct_x_manager(const ComPtr<MfDxgiDeviceManager>& manager) override {
    if (auto f = mf_fault("SetDirectXManager"); f && *f != S_OK) return *f;
    std::lock_guard lock(mutex_);
    // Takes effect at the next initialize_sample_allocator_ex; a pool already built keeps its
    // textures.
    manager_ = manager;
    return S_OK;
  }
  // Creates all `max_samples` surfaces at once; `initial` is only checked against the maximum. The
  // new pool is built aside and put in place at the end, so any failure leaves the former pool in
  // use.
  HResult initialize_sample_allocator_ex(std::uint32_t initial, std::uint32_t max_samples,
                                         const ComPtr<MfAttributes>& attributes,
                                         const ComPtr<MfMediaType>& type) override {
    if (auto f = mf_fault("InitializeSampleAllocatorEx"); f && *f != S_OK) return *f;
    if (!type || initial > max_samples || max_samples == 0) return E_INVALIDARG;
    auto subtype = type->get_guid(MF_MT_SUBTYPE);
    if (!subtype || *subtype != MFVideoFormat_NV12) return MF_E_INVALIDMEDIATYPE;
    auto size = type->get_uint64(MF_MT_FRAME_SIZE);
    if (!size) return MF_E_INVALIDMEDIATYPE;
    // The frame size packs the width into the high 32 bits and the height into the low 32:
    // 1920x1080 is 0x0000078000000438.
    const std::uint32_t width = high_u32(*size);
    const std::uint32_t height = low_u32(*size);
    // NV12 stores one chroma pair for each 2x2 block of pixels, so both sides must be even and at
    // least 2.
    if (width < 2 || height < 2 || width % 2 || height % 2) return MF_E_INVALIDMEDIATYPE;
    std::uint32_t bind = D3D11_BIND_RENDER_TARGET;
    std::uint32_t usage = 0;
    // An attribute that is missing or not a 32-bit integer quietly leaves the default in place.
    if (attributes) {
      if (auto b = attributes->get_uint32(MF_SA_D3D11_BINDFLAGS)) bind = *b;
      if (auto u = attributes->get_uint32(MF_SA_D3D11_USAGE)) usage = *u;
    }
    ComPtr<D3dDevice> device;
    {
      std::lock_guard lock(mutex_);
      if (!manager_) return MF_E_NOT_INITIALIZED;
      device = manager_->device();
    }
    if (!device) return MF_E_NOT_INITIALIZED;
    auto state = std::make_shared<PoolState>();
    // Full-size luma plus half as much chroma: 1920 * 1080 * 3 / 2 = 3110400 bytes. The product is
    // taken in 64 bits, as width times height alone can exceed 32.
    const std::uint64_t contiguous = std::uint64_t{width} * height * 3 / 2;
    for (std::uint32_t i = 0; i < max_samples; ++i) {
      auto texture = create_nv12_texture(device, width, height, 1, bind, static_cast<D3dUsage>(usage));
      if (!texture) return texture.error();
      if (!*texture) return E_OUTOFMEMORY;
      PoolState::Slot slot;
      slot.sample = std::make_unique<MfSample>();
      slot.buffer = std::make_shared<SurfaceBuffer>(*texture, 0, static_cast<std::uint32_t>(contiguous));
      slot.sample->add_buffer(slot.buffer);
      state->slots.push_back(std::move(slot));
    }
    std::lock_guard lock(mutex_);
    // Samples lent from the former pool go back to that pool and not to this one.
    state_ = std::move(state);
    return S_OK;
  }
  // Lends the first free slot and never waits: with every slot out it fails at once with
  // MF_E_SAMPLEALLOCATOR_EMPTY, and the caller can try again once a sample has been released.
  ComResult<MfSample> allocate_sample() override {
    if (auto f = mf_fault("AllocateSample")) {
      if (*f == S_OK) return ComPtr<MfSample>();
      return std::unexpected(*f);
    }
    std::shared_ptr<PoolState> state;
    {
      std::lock_guard lock(mutex_);
      state = state_;
    }
    if (!state) return std::unexpected(MF_E_NOT_INITIALIZED);
    std::lock_guard lock(state->mutex);
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
      auto& slot = state->slots[i];
      if (slot.out) continue;
      slot.out = true;
      // The slot keeps ownership of the MfSample, so the deleter returns the slot instead of
      // deleting the object. Capturing `state` keeps the pool alive until then.
      return std::shared_ptr<MfSample>(slot.sample.get(), [state, i](MfSample*) { state->give_back(i); });
    }
    return std::unexpected(MF_E_SAMPLEALLOCATOR_EMPTY);
  }
  HResult uninitialize_sample_allocator() override {
    std::lock_guard lock(mutex_);
    // Drops only the allocator's own hold on the pool; samples still out keep it until they are
    // released.
    state_.reset();
    return S_OK;
  }
  std::expected<std::int32_t, HResult> get_free_sample_count() override {
    if (auto f = mf_fault("GetFreeSampleCount"); f && *f != S_OK) return std::unexpected(*f);
    std::shared_ptr<PoolState> state;
    {
      std::lock_guard lock(mutex_);
      state = state_;
    }
    // Without a pool the count is 0 and not an error, unlike allocate_sample, which reports
    // MF_E_NOT_INITIALIZED.
    if (!state) return 0;
    std::lock_guard lock(state->mutex);
    return static_cast<std::int32_t>(
        std::count_if(state->slots.begin(), state->slots.end(), [](const auto& s) { return !s.out; }));
  }

 private:
  std::mutex mutex_;
  ComPtr<MfDxgiDeviceManager> manager_;
  std::shared_ptr<PoolState> state_;
};

}  // namespace

namespace detail {

// Goes past mf_fault, so a fault set for MFCreateMemoryBuffer does not reach callers of this
// function.
ComPtr<MfMediaBuffer> make_memory_buffer(std::uint32_t max_length) { return std::make_shared<MemoryBuffer>(max_length); }

// Looks at the first buffer only. Samples without buffers, or whose first buffer is not one of the
// allocator's surfaces, give nullopt, which tells the caller there is no surface to read directly.
std::optional<Nv12Planes> sample_surface_planes(const MfSample& sample) {
  auto buffer = sample.get_buffer_by_index(0);
  if (!buffer || !*buffer) return std::nullopt;
  auto* surface = dynamic_cast<SurfaceBuffer*>(buffer->get());
  if (!surface) return std::nullopt;
  return surface->planes();
}

}  // namespace detail

ComResult<MfVideoSampleAllocatorEx> mf_create_video_sample_allocator_ex() {
  if (auto f = mf_fault("MFCreateVideoSampleAllocatorEx")) {
    if (*f == S_OK) return ComPtr<MfVideoSampleAllocatorEx>();
    return std::unexpected(*f);
  }
  return std::make_shared<SampleAllocator>();
}

// ---- Enumeration ------------------------------------------------------------------------------

void install_transform_catalog(std::shared_ptr<TransformCatalog> c) {
  // Replaces the whole catalog; a null one makes mft_enum_ex return an empty list.
  std::lock_guard lock(catalog_mutex());
  catalog() = std::move(c);
}

std::shared_ptr<TransformCatalog> installed_transform_catalog() {
  std::lock_guard lock(catalog_mutex());
  return catalog();
}

std::expected<std::vector<ComPtr<MfActivate>>, HResult> mft_enum_ex(const Guid& category, std::uint32_t flags,
                                                                     const MftRegisterTypeInfo* input,
                                                                     const MftRegisterTypeInfo* output) {
  if (auto f = mf_fault("MFTEnumEx"); f && *f != S_OK) return std::unexpected(*f);
  // Holds its own reference, so the catalog stays alive during enumerate even if another thread
  // installs a new one.
  auto c = installed_transform_catalog();
  if (!c) return std::vector<ComPtr<MfActivate>>{};
  std::optional<MftRegisterTypeInfo> in;
  std::optional<MftRegisterTypeInfo> out;
  // A null filter is passed on as an empty optional; a given one is copied.
  if (input) in = *input;
  if (output) out = *output;
  return c->enumerate(category, flags, in, out);
}

}  // namespace lumaro::platform::media_foundation
