#include "binding.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// Far more sections than any image has; a bound on what a hostile file costs.
constexpr unsigned MAX_SECTIONS = 4096;
constexpr Elf64_Xword MAX_NAMES = 1 << 20;

bool read_at(int fd, void* data, std::size_t length, std::uint64_t at, std::uint64_t file_size) {
  if (at > file_size || length > file_size - at) return false;
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = pread(fd, bytes, length, static_cast<off_t>(at));
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool elf64_header(int fd, std::uint64_t size, Elf64_Ehdr& header) {
  return read_at(fd, &header, sizeof header, 0, size) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum > 0 && header.e_shnum <= MAX_SECTIONS &&
         header.e_shstrndx < header.e_shnum;
}

// The component name as a log line may show it: the file is not trusted.
std::string printable(const char* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += std::isprint(c) && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
  }
  return out;
}

}  // namespace

bool read_image_binding(int fd, WDF_BIND_INFO& binding, std::string& why) {
  struct stat st {};
  Elf64_Ehdr header{};
  why = "the image is not a driver image file";
  if (fstat(fd, &st) != 0 || !elf64_header(fd, static_cast<std::uint64_t>(st.st_size), header)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff, size)) return false;
  const Elf64_Shdr& names_section = sections[header.e_shstrndx];
  if (names_section.sh_size == 0 || names_section.sh_size > MAX_NAMES) return false;
  std::vector<char> names(names_section.sh_size + 1, '\0');
  if (!read_at(fd, names.data(), names_section.sh_size, names_section.sh_offset, size)) return false;
  why = "the image states no framework binding";
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= names_section.sh_size || std::strcmp(&names[section.sh_name], WDF_BIND_SECTION) != 0) continue;
    if (section.sh_type != SHT_PROGBITS || section.sh_size != sizeof binding ||
        !read_at(fd, &binding, sizeof binding, section.sh_offset, size)) {
      why = "the image's framework binding is malformed";
      return false;
    }
    return true;
  }
  return false;
}

std::string binding_refusal(const WDF_BIND_INFO& binding) {
  if (WdfBindingServed(binding)) return {};
  const WDF_BIND_INFO& have = WDF_PROVIDED_BINDING;
  return "the image is bound to framework \"" + printable(binding.Component, sizeof binding.Component) + "\" " +
         std::to_string(binding.MajorVersion) + "." + std::to_string(binding.MinorVersion) + " (build " +
         std::to_string(binding.Build) + ", " + std::to_string(binding.FunctionCount) + " functions); this host provides \"" +
         have.Component + "\" " + std::to_string(have.MajorVersion) + "." + std::to_string(have.MinorVersion) + " (build " +
         std::to_string(have.Build) + ", " + std::to_string(have.FunctionCount) + " functions)";
}
