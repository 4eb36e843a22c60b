/*
 * Reads ELF data of the running program, maps a named section of an ELF file read-only, and keeps
 * notes on files already checked. read_at and read_sections serve both symbol_at and
 * MappedSection::open, while build_id uses the headers already in memory. note_checked stores a
 * file's identity, state and check value in the user's cache directory, and checked_before
 * compares a fresh note with the stored one byte by byte. Failures show as an empty string or
 * false, and note_checked reports none.
 */
#include "platform/executable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qel::platform {

namespace {

// Carries the result out of the dl_iterate_phdr callback. The id is raw bytes, not hex text, and
// stays empty when no build id note is found.
struct BuildIdSearch {
  std::string id;
};

// The first object dl_iterate_phdr reports is the executable itself.
int find_build_id(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<BuildIdSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const u8* p = reinterpret_cast<const u8*>(info->dlpi_addr + ph.p_vaddr);
    const u8* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const u8* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to a multiple of four bytes: a size of 5 takes up 8.
      const u8* desc = name + ((n->n_namesz + 3) & ~3u);
      const u8* next = desc + ((n->n_descsz + 3) & ~3u);
      if (next > end) break;
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        search->id.assign(reinterpret_cast<const char*>(desc), n->n_descsz);
        return 1;
      }
      p = next;
    }
  }
  return 1;  // only the executable
}

// Reads exactly n bytes at offset; false on a short read.
bool read_at(int fd, void* out, std::size_t n, u64 offset) {
  u8* p = static_cast<u8*>(out);
  while (n) {
    ssize_t got = ::pread(fd, p, n, off_t(offset));
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
    offset += u64(got);
  }
  return true;
}

// The file's ELF header and its section headers; false when it is no ELF
// file of this machine's class or they cannot be read.
bool read_sections(int fd, ElfW(Ehdr)& eh, std::vector<ElfW(Shdr)>& sh) {
  if (!read_at(fd, &eh, sizeof eh, 0)) return false;
  // sh is read as a plain array, so the entry size must match the struct, and MappedSection::open
  // uses e_shstrndx as an index without another check. e_shnum has 16 bits, which keeps the array
  // to about 4 MB.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return false;
  sh.resize(eh.e_shnum);
  return read_at(fd, sh.data(), sh.size() * sizeof(ElfW(Shdr)), eh.e_shoff);
}

}  // namespace

std::string build_id() {
  BuildIdSearch search;
  dl_iterate_phdr(find_build_id, &search);
  return search.id;
}

std::string libc_version() { return gnu_get_libc_version(); }

// Names the data object whose range holds offset, which is compared with st_value as stored in the
// file. Function symbols are passed over, and a program without a symbol table gives an empty
// string.
std::string symbol_at(u64 offset) {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string found;
  ElfW(Ehdr) eh;
  std::vector<ElfW(Shdr)> sh;
  if (read_sections(fd, eh, sh)) {
    for (const ElfW(Shdr)& s : sh) {
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_entsize != sizeof(ElfW(Sym))) continue;
      std::vector<ElfW(Sym)> syms(s.sh_size / sizeof(ElfW(Sym)));
      const ElfW(Shdr)& str = sh[s.sh_link];
      std::vector<char> names(str.sh_size + 1, '\0');
      if (!read_at(fd, syms.data(), syms.size() * sizeof(ElfW(Sym)), s.sh_offset) ||
          !read_at(fd, names.data(), str.sh_size, str.sh_offset))
        break;
      for (const ElfW(Sym)& y : syms) {
        if (ELF64_ST_TYPE(y.st_info) != STT_OBJECT || y.st_name >= str.sh_size) continue;
        // A symbol of size 0 covers one byte. With value 0x4010 and size 8, offsets 0x4010 to
        // 0x4017 match.
        if (offset < y.st_value || offset >= y.st_value + (y.st_size ? y.st_size : 1)) continue;
        const char* name = names.data() + y.st_name;
        int status = 0;
        char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        // A name that is not a mangled C++ name fails to demangle and is used as it stands.
        found = status == 0 && plain ? plain : name;
        std::free(plain);
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

MappedSection::~MappedSection() { close(); }

// file_offset counts from the start of the file, not of the section. A successful open keeps the
// descriptor and unmap leaves it open, so this still works once the mapping is gone.
bool MappedSection::read_file(void* out, std::size_t n, u64 file_offset) const {
  return fd_ >= 0 && read_at(fd_, out, n, file_offset);
}

// Asks the kernel to load the pages ahead of use. The result is ignored because pages not loaded
// here come in on first access.
void MappedSection::read_in(std::size_t from, std::size_t n) const {
#ifdef MADV_POPULATE_READ
  if (!data_ || n == 0 || from >= size_) return;
  n = std::min(n, size_ - from);
  const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto lo = reinterpret_cast<std::uintptr_t>(data_ + from) & ~(page - 1);
  const auto hi = reinterpret_cast<std::uintptr_t>(data_ + from + n);
  ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_READ);
#else
  (void)from;
  (void)n;
#endif
}

void MappedSection::unmap() {
  if (map_) ::munmap(map_, map_bytes_);
  map_ = nullptr;
  map_bytes_ = 0;
  data_ = nullptr;
  size_ = 0;
}

void MappedSection::close() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = 0;
}

// Drops an earlier mapping, then looks for the section by name; a null path means the running
// program. False also covers an empty section and one with no bytes in the file. truncated_ is set
// only when the section reaches past the end of the file.
bool MappedSection::open(const char* section, const char* path, bool populate) {
  close();
  truncated_ = false;
  int fd = ::open(path ? path : "/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  do {
    struct stat st;
    if (::fstat(fd, &st) != 0) break;
    const u64 file_size = u64(st.st_size);
    ElfW(Ehdr) eh;
    std::vector<ElfW(Shdr)> sh;
    if (!read_sections(fd, eh, sh)) break;
    const ElfW(Shdr)& names = sh[eh.e_shstrndx];
    if (names.sh_size > (1u << 20)) break;
    std::vector<char> strings(names.sh_size + 1, '\0');
    if (!read_at(fd, strings.data(), names.sh_size, names.sh_offset)) break;
    for (const ElfW(Shdr)& s : sh) {
      if (s.sh_name >= names.sh_size || std::strcmp(strings.data() + s.sh_name, section) != 0) continue;
      if (s.sh_type == SHT_NOBITS) break;
      found = true;
      // Two comparisons avoid a sum that could wrap. In a file of 1000 bytes, offset 900 with size
      // 200 fails, as only 100 bytes remain.
      if (s.sh_offset > file_size || s.sh_size > file_size - s.sh_offset) {
        truncated_ = true;
        break;
      }
      if (s.sh_size == 0) break;
      const u64 page = u64(::sysconf(_SC_PAGESIZE));
      // A file mapping must start on a page boundary. For offset 0x3210, size 0x100 and 4096-byte
      // pages, start is 0x3000, map_bytes_ is 0x310 and data_ points 0x210 into the mapping.
      const u64 start = s.sh_offset & ~(page - 1);
      map_bytes_ = std::size_t(s.sh_offset - start + s.sh_size);
      void* m = ::mmap(nullptr, map_bytes_, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, off_t(start));
      if (m == MAP_FAILED) {
        map_bytes_ = 0;
        break;
      }
      map_ = m;
      data_ = static_cast<const u8*>(m) + (s.sh_offset - start);
      size_ = std::size_t(s.sh_size);
      offset_ = s.sh_offset;
      break;
    }
  } while (false);
  // Kept open for read_file; the mapping itself does not need the descriptor.
  if (data_) fd_ = fd;
  else ::close(fd);
  return found && data_ != nullptr;
}

namespace {

// What a note holds: the file's identity and state, and the check.
struct CheckNote {
  // The struct is written and compared as raw memory, so it must have no padding: nine fields of
  // eight bytes, 72 in all.
  char magic[8];
  u64 device, inode, size;
  i64 modified_s, modified_ns, changed_s, changed_ns;
  u64 check;
};
constexpr char kNoteMagic[8] = {'Q', 'E', 'L', 'C', 'H', 'E', 'C', 'K'};

bool note_of(int fd, u64 check, CheckNote& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out = CheckNote{};
  std::memcpy(out.magic, kNoteMagic, sizeof kNoteMagic);
  out.device = u64(st.st_dev);
  out.inode = u64(st.st_ino);
  out.size = u64(st.st_size);
  out.modified_s = st.st_mtim.tv_sec;
  out.modified_ns = st.st_mtim.tv_nsec;
  // The change time moves on when the content or the inode changes, even if the modification time
  // is set back.
  out.changed_s = st.st_ctim.tv_sec;
  out.changed_ns = st.st_ctim.tv_nsec;
  out.check = check;
  return true;
}

// The user's cache directory for qel (without the final slash), empty when
// the environment names none.
std::string cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/qel";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/qel";
  return {};
}

}  // namespace

bool checked_before(int fd, const std::string& name, u64 check) {
  const std::string dir = cache_dir();
  CheckNote now;
  if (dir.empty() || !note_of(fd, check, now)) return false;
  // Only a regular file is a note: anything else at its place (a FIFO, a
  // device) is opened without waiting for a writer and read not at all.
  int in = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  CheckNote noted;
  const bool read = ::read(in, &noted, sizeof noted) == ssize_t(sizeof noted);
  ::close(in);
  return read && std::memcmp(&noted, &now, sizeof now) == 0;
}

void note_checked(int fd, const std::string& name, u64 check) {
  const std::string dir = cache_dir();
  CheckNote note;
  if (dir.empty() || !note_of(fd, check, note)) return;
  // The cache root and its qel directory, made as the library makes them:
  // only the user may enter.
  ::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + name;
  // The note is written under a temporary name and then renamed, so a reader never finds a
  // half-written one. The process id keeps processes that save the same note apart.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return;
  const bool written = ::write(out, &note, sizeof note) == ssize_t(sizeof note);
  // close comes first in the condition, so the descriptor is released even after a short write;
  // rename runs only when everything before it succeeded. Otherwise the temporary file is removed.
  if (::close(out) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace qel::platform
