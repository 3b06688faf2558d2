/*
 * Loads driver images from sealed in-memory copies, so that a change to the file on disk cannot
 * reach a driver that is already running. DriverImages::load finds a living image by its path or
 * makes a new one: copy, check of the framework binding, load, then the driver's start. A
 * DriverImage owns the copy, the loaded module and the driver, and its destructor takes them down
 * in reverse. The file's stamp lets replaced notice a new file cheaply, and bytes are compared
 * only when the stamp differs.
 */
#include "images.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "binding.h"
#include "host/wire.h"
#include "log.h"
#include "pnp.h"

namespace {

// No driver image comes near this; a bound on what is copied into memory.
constexpr off_t MAX_IMAGE_SIZE = off_t{256} << 20;
constexpr std::size_t CHUNK = 1 << 16;

FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

bool stat_file(const std::string& host, FileStamp& stamp) {
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return false;
  stamp = stamp_of(st);
  return true;
}

// Both loading and still_loaded go by this name, which stands for the copy only as long as the
// descriptor stays open.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

using wire::Fd;

bool read_all(int fd, char* data, std::size_t length, off_t at) {
  while (length > 0) {
    // pread leaves the descriptor's position alone, so the kept copy can be compared again and
    // again. A result of 0 means that the file ended early and counts as a failure.
    const ssize_t n = pread(fd, data, length, at);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The file's bytes in a new sealed memory file, the file's stamp as it was
// while they were read and a view of its first page; -1 with why.
int sealed_copy(const std::string& host, FileStamp& stamp, void*& pin, std::string& why) {
  Fd in(open(host.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the image file cannot be read";
    return -1;
  }
  if (st.st_size > MAX_IMAGE_SIZE) {
    why = "the image file is too large";
    return -1;
  }
  const std::string name = host.substr(host.find_last_of('/') + 1);
  Fd copy(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  std::vector<char> chunk(CHUNK);
  bool copied = copy.get() >= 0;
  for (off_t at = 0; copied && at < st.st_size; at += static_cast<off_t>(CHUNK)) {
    // The last piece is shorter: a file of 150000 bytes is copied as 65536, 65536 and 18928.
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, static_cast<off_t>(CHUNK)));
    copied = read_all(in.get(), chunk.data(), n, at) && write_all(copy.get(), chunk.data(), n);
  }
  struct stat after {};
  // A stamp that changed during the copying means the bytes may be a mix of two files, so the copy
  // is refused. The seals come after the last write, as they forbid any further one, and
  // F_SEAL_SEAL fixes the set of seals.
  if (!copied || fstat(in.get(), &after) != 0 || !(stamp_of(after) == stamp_of(st)) ||
      fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    why = "the image file could not be read whole";
    return -1;
  }
  // The mapping holds the inode after the descriptor is gone, even if the file is deleted, so its
  // number cannot pass to a new file and make the stamps look equal. An empty file or a failed
  // mapping just leaves no pin.
  pin = st.st_size > 0 ? mmap(nullptr, 1, PROT_READ, MAP_SHARED, in.get(), 0) : MAP_FAILED;
  if (pin == MAP_FAILED) pin = nullptr;
  stamp = stamp_of(st);
  return copy.release();
}

bool same_bytes(const std::string& host, int copy) {
  Fd in(open(host.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat file {}, kept {};
  // Different sizes settle it without reading. A file that cannot be opened or read counts as
  // different too.
  if (in.get() < 0 || fstat(in.get(), &file) != 0 || fstat(copy, &kept) != 0 || file.st_size != kept.st_size) return false;
  std::vector<char> a(CHUNK), b(CHUNK);
  for (off_t at = 0; at < file.st_size; at += static_cast<off_t>(CHUNK)) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(file.st_size - at, static_cast<off_t>(CHUNK)));
    if (!read_all(in.get(), a.data(), n, at) || !read_all(copy, b.data(), n, at) || std::memcmp(a.data(), b.data(), n) != 0)
      return false;
  }
  return true;
}

bool still_loaded(int copy) {
  // RTLD_NOLOAD loads nothing and gives a handle only if the image is already there. That handle
  // adds a reference, which dlclose gives back.
  void* handle = dlopen(fd_path(copy).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Whether the framework binding the sealed copy states is one this host
// serves, read before the image is loaded: loading runs its initialisers.
bool binding_served(int copy, std::string& why) {
  WDF_BIND_INFO binding{};
  if (!read_image_binding(copy, binding, why)) return false;
  why = binding_refusal(binding);
  return why.empty();
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec;
}

DriverImage::~DriverImage() {
  // The driver was made from the image's entry point, so it has to go while the image is still
  // mapped.
  driver_.reset();
  if (module_ != nullptr) pnp::unload_image(module_);
  if (pin_ != nullptr) munmap(pin_, 1);
  if (bytes_ < 0) return;
  // The loader knows an image by its name: while one stays loaded, its name
  // must never come to stand for other bytes.
  if (module_ != nullptr && still_loaded(bytes_)) {
    // The descriptor stays open on purpose. If it were 9 and were closed, the next file to get 9
    // would also be /proc/self/fd/9, and the loader would answer with the old image.
    log_line("%s: the driver image stays loaded after its last device", host_path_.c_str());
    return;
  }
  close(bytes_);
}

bool DriverImage::replaced() {
  std::lock_guard<std::mutex> lock(mutex_);
  FileStamp now;
  // A file that is missing at the moment does not count as replaced.
  if (!stat_file(host_path_, now) || now == stamp_) return false;
  if (!same_bytes(host_path_, bytes_)) return true;
  stamp_ = now;  // copied again, same bytes: nothing to restart
  return false;
}

std::shared_ptr<DriverImage> DriverImages::load(const std::string& path, std::string& why) {
  // Held for the whole load, so two devices that start with the same driver at once share one
  // image.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key = path;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The table does not keep images alive; their users do. A replaced image lives on for the
  // devices that hold it while a new one takes its place under the key.
  if (auto image = loaded_[key].lock(); image && !image->replaced()) return image;
  std::shared_ptr<DriverImage> image(new DriverImage);
  image->host_path_ = pnp::host_path(path);
  if (image->host_path_.empty()) {
    why = path + ": the image is outside system32\\drivers and the driver store";
    return nullptr;
  }
  image->bytes_ = sealed_copy(image->host_path_, image->stamp_, image->pin_, why);
  void* entry = nullptr;
  if (image->bytes_ >= 0 && binding_served(image->bytes_, why))
    image->module_ = pnp::load_image(fd_path(image->bytes_), &entry, why);
  if (image->module_ == nullptr) {
    why = path + ": " + why;
    return nullptr;
  }
  image->driver_ = std::make_unique<kio::LoadedDriver>(reinterpret_cast<kio::DriverEntryFn>(entry));
  if (!NT_SUCCESS(image->driver_->status())) {
    why = path + ": its DriverEntry failed";
    return nullptr;
  }
  // Entered only after the driver has started, so a load that failed is tried afresh the next
  // time.
  loaded_[key] = image;
  return image;
}
