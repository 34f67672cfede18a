/*
 * Finds named, compressed sounds in a bank stored as an ELF note inside a loaded program or
 * library. A virtual path is split into image file and entry name; the image is matched against
 * the loader's list, its note located, and the bank's table checked in full before an entry is
 * described or inflated. Results of the image search are cached under a mutex until the loader's
 * counters change. Bank spans point into the image's own mapped memory, so the image must stay
 * loaded while they are used.
 */
#include "amp/core/sound_bank.h"

#include <link.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace zendri::amp::embedded {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kHeaderBytes = 16;
constexpr std::uint64_t kEntryFixedBytes = 48;
// Storage is reserved for one more than this, so a list that is too long is noticed rather than
// cut short.
constexpr std::size_t kMaxImages = 4096;
constexpr std::size_t kMaxCachedImages = 64;

[[noreturn]] void invalid() { throw std::runtime_error(std::string(kInvalidBank)); }
[[noreturn]] void missing() { throw std::runtime_error(std::string(kMissingSound)); }

// Assembles bytes one at a time, so neither alignment nor host byte order matters: 01 02 00 00
// reads as 513.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

struct Located {
  std::uint64_t offset = 0;
  std::uint64_t stored = 0;
  std::uint64_t size = 0;
  Digest sha256{};
};

// Walks the whole table once, applying every rule; all bounds are computed
// in 64 bits so no field value can wrap past the section's end.
Located locate(std::span<const std::uint8_t> bank, std::string_view name) {
  if (!safe_name(name)) invalid();
  const std::uint64_t total = bank.size();
  // The smallest bank has a header and one entry's fixed part. An empty span, which bank_of()
  // returns when nothing is found, therefore fails here as invalid, not as missing.
  if (total < kHeaderBytes + kEntryFixedBytes || total > kMaxBankBytes) invalid();
  const std::uint8_t* base = bank.data();
  if (std::memcmp(base, "ZABANK01", 8) != 0 || le32(base + 8) != total) invalid();
  const std::uint32_t count = le32(base + 12);
  if (count < 1 || count > kMaxEntries) invalid();

  std::optional<Located> found;
  std::string_view previous;
  std::uint64_t position = kHeaderBytes;
  std::uint64_t next_data = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The fixed fields must lie inside the bank before they are read; the name's length is checked
    // after that.
    if (position + kEntryFixedBytes > total) invalid();
    const std::uint8_t* e = base + position;
    const std::uint64_t length = le32(e);
    const std::uint64_t offset = le32(e + 4);
    const std::uint64_t stored = le32(e + 8);
    const std::uint64_t size = le32(e + 12);
    if (length < 1 || length > kMaxNameBytes || stored < 1 || size < 1 || size > kMaxEntryBytes) invalid();
    if (position + kEntryFixedBytes + length > total || offset + stored > total) invalid();
    const std::string_view entry_name(reinterpret_cast<const char*>(e + kEntryFixedBytes), length);
    if (!safe_name(entry_name)) invalid();
    if (i > 0 && !(previous < entry_name)) invalid();  // byte order, so no name twice
    // Data blocks follow one another in table order, with no gap or overlap.
    if (i > 0 && offset != next_data) invalid();
    // The walk goes on after a hit, so a fault in a later entry still rejects the bank.
    if (entry_name == name) {
      Located hit{offset, stored, size, {}};
      std::memcpy(hit.sha256.data(), e + 16, 32);
      found = hit;
    }
    previous = entry_name;
    next_data = offset + stored;
    position += kEntryFixedBytes + length;
  }
  // The table's end is known only after the walk. With a single entry named by 5 bytes it is 16 +
  // 48 + 5 = 69, so the data must start at 69; if 100 bytes are stored, the bank must be 169 long.
  const std::uint64_t first_offset = le32(base + kHeaderBytes + 4);
  if (first_offset != position || next_data != total) invalid();
  // Reached only when the table is well formed, which keeps an absent name distinct from a damaged
  // bank.
  if (!found) missing();
  return *found;
}

// A virtual path split into its image path and entry name.
struct VirtualPath {
  fs::path image;
  std::string name;
};

// Components before kRootComponent form the image path and those after it the name, joined with
// '/'. The path must be absolute and already normal, and the marker must appear exactly once. A
// trailing slash leaves an empty last component, which safe_name() then refuses.
VirtualPath split(const fs::path& path) {
  if (!path.has_root_directory() || path.lexically_normal() != path) invalid();
  VirtualPath out{path.root_path(), {}};
  bool in_bank = false;
  bool first_component = true;
  for (const fs::path& component : path.relative_path()) {
    if (component.native() == kRootComponent) {
      if (in_bank) invalid();
      in_bank = true;
      continue;
    }
    if (!in_bank) {
      out.image /= component;
      continue;
    }
    if (!first_component) out.name += '/';
    out.name += component.native();
    first_component = false;
  }
  if (!in_bank || !safe_name(out.name)) invalid();
  return out;
}

// ---- Loaded images -------------------------------------------------------

struct Image {
  // Borrowed from the loader, as are the headers; neither may be used once the image is unloaded.
  const char* name;
  ElfW(Addr) address;
  const ElfW(Phdr)* headers;
  ElfW(Half) header_count;
};

struct ImageList {
  std::vector<Image> images;
  bool overflow = false;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

// No exception may leave the loader's callback (it holds the loader lock), so
// the list is gathered into storage reserved beforehand.
int collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* list = static_cast<ImageList*>(data);
  list->adds = info->dlpi_adds;
  list->subs = info->dlpi_subs;
  // Growing the vector could throw, so a full one sets a flag and the nonzero return stops the
  // iteration.
  if (list->images.size() == list->images.capacity()) {
    list->overflow = true;
    return 1;
  }
  list->images.push_back({info->dlpi_name, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum});
  return 0;
}

ImageList loaded_images() {
  ImageList list;
  list.images.reserve(kMaxImages + 1);
  dl_iterate_phdr(collect, &list);
  // reserve() may give more room than asked, so the size is checked as well as the flag.
  if (list.overflow || list.images.size() > kMaxImages) invalid();
  return list;
}

// The file an image was loaded from; the main program has no name in the
// loader's list and is found through /proc.
std::optional<fs::path> image_file(const Image& image) {
  std::error_code error;
  fs::path name;
  if (image.name == nullptr || image.name[0] == '\0') {
    name = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
  } else {
    name = image.name;
  }
  if (!name.is_absolute()) return std::nullopt;  // the vDSO and the like
  // Resolves symbolic links, so bank_of() matches only an image path given in this resolved form,
  // as root_for_image() returns it.
  fs::path canonical = fs::weakly_canonical(name, error);
  if (error) return std::nullopt;
  return canonical;
}

// Walks the notes of every PT_NOTE segment until type and name match; an empty span means there is
// no such note. A matching note of impossible size throws.
std::span<const std::uint8_t> find_note(const Image& image) {
  for (ElfW(Half) h = 0; h < image.header_count; ++h) {
    const ElfW(Phdr)& header = image.headers[h];
    if (header.p_type != PT_NOTE) continue;
    // Name and descriptor are padded to this boundary: at 4, a 7-byte name takes 8 bytes.
    const std::uint64_t align = header.p_align == 8 ? 8 : 4;
    const auto* start = reinterpret_cast<const std::uint8_t*>(image.address + header.p_vaddr);
    const std::uint64_t size = header.p_memsz;
    std::uint64_t at = 0;
    while (at + 12 <= size) {
      const std::uint64_t name_size = le32(start + at);
      const std::uint64_t desc_size = le32(start + at + 4);
      const std::uint32_t type = le32(start + at + 8);
      const std::uint64_t name_at = at + 12;
      const std::uint64_t desc_at = name_at + ((name_size + align - 1) & ~(align - 1));
      const std::uint64_t end = desc_at + ((desc_size + align - 1) & ~(align - 1));
      // Tests the end without padding, so a last note may omit it. This also covers the name,
      // which lies before the descriptor. On failure the search moves to the next segment.
      if (desc_at + desc_size > size) break;
      // The stored name size counts the terminating zero, hence the + 1 and the separate check of
      // that byte.
      if (type == kNoteType && name_size == kNoteName.size() + 1 &&
          std::memcmp(start + name_at, kNoteName.data(), kNoteName.size()) == 0 &&
          start[name_at + kNoteName.size()] == 0) {
        if (desc_size < kHeaderBytes || desc_size > kMaxBankBytes) invalid();
        return {start + desc_at, static_cast<std::size_t>(desc_size)};
      }
      at = end;
    }
  }
  return {};
}

struct CachedImage {
  fs::path path;
  std::span<const std::uint8_t> bank;
};

// Images found before, valid while the loader's add and remove counters are
// unchanged.
struct ImageCache {
  std::mutex mutex;
  std::vector<CachedImage> images;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

ImageCache& image_cache() {
  static ImageCache* cache = new ImageCache;  // outlives every static destructor that may read a bank
  return *cache;
}

// Returns an empty span if the image is not loaded or carries no bank. The lock covers the lookup
// only, not later use of the span.
std::span<const std::uint8_t> bank_of(const fs::path& image_path) {
  ImageCache& cache = image_cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  // Needed even for a cache hit, because the counters come with the list. The cache saves
  // resolving file names and walking notes.
  const ImageList list = loaded_images();
  if (list.adds != cache.adds || list.subs != cache.subs) {
    // A changed counter may mean an image was unmapped, which would leave cached spans dangling.
    cache.images.clear();
    cache.adds = list.adds;
    cache.subs = list.subs;
  }
  for (const CachedImage& cached : cache.images) {
    if (cached.path == image_path) return cached.bank;
  }
  for (const Image& image : list.images) {
    const std::optional<fs::path> file = image_file(image);
    if (!file || *file != image_path) continue;
    const std::span<const std::uint8_t> bank = find_note(image);
    // An image without a bank is cached too, with an empty span. When the cache is full, results
    // are still returned, just not kept.
    if (cache.images.size() < kMaxCachedImages) cache.images.push_back({image_path, bank});
    return bank;
  }
  return {};
}

// The result points into the list, so the list must outlive it.
const Image* image_holding(const ImageList& list, const void* address) {
  const auto target = reinterpret_cast<ElfW(Addr)>(address);
  for (const Image& image : list.images) {
    for (ElfW(Half) h = 0; h < image.header_count; ++h) {
      const ElfW(Phdr)& header = image.headers[h];
      if (header.p_type != PT_LOAD) continue;
      const ElfW(Addr) start = image.address + header.p_vaddr;
      // Comparing the distance avoids an overflow in start + size; the first test keeps the
      // unsigned subtraction from wrapping.
      if (target >= start && target - start < header.p_memsz) return &image;
    }
  }
  return nullptr;
}

}  // namespace

// Compares whole components, so a name that merely includes the marker text does not count.
bool contains(const fs::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const fs::path& component) { return component.native() == kRootComponent; });
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' || name.back() == '/') return false;
  for (const char c : name) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7e).
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    // Without a further slash, find() returns npos and min() turns it into the end. For "a/b"
    // start goes 0, 2, 4 and the loop stops.
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Gives an empty path when no image holds the address, its file cannot be determined or it has no
// bank. The table itself is not checked until an entry is read.
fs::path root_for_image(const void* address) {
  const ImageList list = loaded_images();
  const Image* image = image_holding(list, address);
  if (image == nullptr) return {};
  const std::optional<fs::path> file = image_file(*image);
  if (!file || find_note(*image).empty()) return {};
  return *file / kRootComponent;
}

// Reports the uncompressed size and the recorded digest without inflating the data or comparing it
// with that digest.
BankEntry bank_entry(std::span<const std::uint8_t> bank, std::string_view name) {
  const Located found = locate(bank, name);
  return {found.size, found.sha256};
}

std::vector<std::uint8_t> read_bank(std::span<const std::uint8_t> bank, std::string_view name, std::size_t limit) {
  const Located found = locate(bank, name);
  // Checked before the allocation, so the caller's limit also bounds memory.
  if (found.size > limit) invalid();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(found.size));
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) invalid();
  // zlib declares its input pointer non-const by default, but inflate() does not write through it.
  stream.next_in = const_cast<Bytef*>(bank.data() + found.offset);
  stream.avail_in = static_cast<uInt>(found.stored);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // The buffer already has the full expected size, so one call must finish the stream.
  const int result = inflate(&stream, Z_FINISH);
  // Rejects truncated data, unused bytes after the stream and output shorter than the table
  // states.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == found.size;
  // Runs before the throw below, so zlib's state is released on failure too.
  inflateEnd(&stream);
  if (!whole || sha256(out) != found.sha256) invalid();
  return out;
}

// An image that is not loaded gives an empty bank and so the invalid error.
BankEntry entry(const fs::path& virtual_path) {
  const VirtualPath where = split(virtual_path);
  return bank_entry(bank_of(where.image), where.name);
}

std::vector<std::uint8_t> read(const fs::path& virtual_path, std::size_t limit) {
  const VirtualPath where = split(virtual_path);
  return read_bank(bank_of(where.image), where.name, limit);
}

}  // namespace zendri::amp::embedded
