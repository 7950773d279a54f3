// The simulated shader compiler: it checks the source for the entry point and the target for its
// stage, and yields bytecode that names the CPU program registered for that entry point.
#include <cctype>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "sim_objects.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;

namespace lumaro::platform::graphics {

namespace {

using Program = std::variant<CpuVertexProgram, CpuPixelProgram>;

// One key holds one program, of either stage, so a vertex and a pixel program cannot share both
// source name and entry point. The mutex guards every access to the map.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Program, std::less<>> programs;
};

// A static inside the function exists as soon as it is first asked for, so shaders may be
// registered from other static initializers.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces the entry.
std::optional<Program> find_program(std::string_view source_name, std::string_view entry_point) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.programs.find(std::pair{std::string(source_name), std::string(entry_point)});
  if (it == r.programs.end()) return std::nullopt;
  return it->second;
}

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII text.
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `source` declares a function named `name` (the name followed by optional white space and
// an opening parenthesis, not part of a longer identifier).
bool declares_function(std::string_view source, std::string_view name) {
  // An empty name would be found at every position.
  if (name.empty()) return false;
  // A rejected hit moves the search on by one character, so a later declaration is still found.
  // For "main", "domain(" fails on the 'o' before it and "main2(" on the '2' after it, while "main
  // (" passes.
  for (std::size_t at = source.find(name); at != std::string_view::npos; at = source.find(name, at + 1)) {
    if (at > 0 && is_identifier_char(source[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < source.size() && std::isspace(static_cast<unsigned char>(source[i]))) ++i;
    if (i < source.size() && source[i] == '(') return true;
  }
  return false;
}

std::vector<std::uint8_t> message_blob(std::string_view text) {
  std::vector<std::uint8_t> blob(text.begin(), text.end());
  blob.push_back(0);  // the compiler's blobs end with a NUL
  return blob;
}

// Leaves the bytecode unset, so a caller can test either `hr` or the bytecode.
CompileOutput failure(std::string text) {
  CompileOutput out;
  out.hr = E_FAIL;
  out.errors = message_blob(text);
  return out;
}

constexpr char MAGIC[4] = {'L', 'M', 'S', 'B'};

}  // namespace

// Registering a key again replaces its program, even one of the other stage. Shader objects
// already made keep the program they hold.
void register_cpu_shader(std::string_view source_name, std::string_view entry_point, CpuVertexProgram program) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.programs[std::pair{std::string(source_name), std::string(entry_point)}] = std::move(program);
}

void register_cpu_shader(std::string_view source_name, std::string_view entry_point, CpuPixelProgram program) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.programs[std::pair{std::string(source_name), std::string(entry_point)}] = std::move(program);
}

// The checks run in a fixed order: injected fault, target, entry point, registered program. The
// first that fails decides the message. The two unnamed numbers are ignored.
CompileOutput d3d_compile(std::string_view source, std::string_view source_name, std::string_view entry_point,
                          std::string_view target, std::uint32_t, std::uint32_t) {
  auto computer = platform::sim::SimComputer::current();
  if (auto fault = computer->take_fault("D3DCompile")) {
    CompileOutput out;
    out.hr = *fault;
    // A fault of S_OK yields neither error text nor bytecode, so a successful `hr` alone does not
    // prove that there is bytecode.
    if (*fault != S_OK) out.errors = message_blob(fmt::format("{}(1,1): error X1000: the compiler failed\n", source_name));
    return out;
  }
  const bool vertex = target == "vs_4_0" || target == "vs_5_0";
  const bool pixel = target == "ps_4_0" || target == "ps_5_0";
  if (!vertex && !pixel) return failure(fmt::format("{}: error X3523: unknown target '{}'\n", source_name, target));
  if (!declares_function(source, entry_point)) {
    return failure(fmt::format("{}(1,1): error X3501: '{}': entrypoint not found\n", source_name, entry_point));
  }
  // The shader source is not translated. Its entry point must have a registered program of the
  // stage the target names, even when the text itself declares the function.
  const auto program = find_program(source_name, entry_point);
  if (!program || (vertex && !std::holds_alternative<CpuVertexProgram>(*program)) ||
      (pixel && !std::holds_alternative<CpuPixelProgram>(*program))) {
    return failure(fmt::format("{}: error X3000: '{}' has no {} program on this computer\n", source_name, entry_point,
                               vertex ? "vertex" : "pixel"));
  }
  CompileOutput out;
  // Only the stage and the two names go into the bytecode. The program has to be looked up again
  // by them, so one registered in the meantime is the one found.
  out.bytecode = sim::encode_bytecode(sim::SimBytecode{pixel, std::string(source_name), std::string(entry_point)});
  return out;
}

}  // namespace lumaro::platform::graphics

namespace lumaro::platform::graphics::sim {

// Gives an empty program both for an unknown key and for one that holds a pixel program.
CpuVertexProgram find_vertex_program(std::string_view source_name, std::string_view entry_point) {
  auto program = find_program(source_name, entry_point);
  if (!program || !std::holds_alternative<CpuVertexProgram>(*program)) return {};
  return std::get<CpuVertexProgram>(*program);
}

CpuPixelProgram find_pixel_program(std::string_view source_name, std::string_view entry_point) {
  auto program = find_program(source_name, entry_point);
  if (!program || !std::holds_alternative<CpuPixelProgram>(*program)) return {};
  return std::get<CpuPixelProgram>(*program);
}

// Layout: four mark bytes, the stage letter, then both names, each ended by a zero byte. A pixel
// shader "ps" of "a.hlsl" takes 5 + 7 + 3 = 15 bytes. A name with a zero byte inside would not
// read back.
std::vector<std::uint8_t> encode_bytecode(const SimBytecode& code) {
  std::vector<std::uint8_t> out(std::begin(MAGIC), std::end(MAGIC));
  out.push_back(code.pixel ? 'p' : 'v');
  out.insert(out.end(), code.source_name.begin(), code.source_name.end());
  out.push_back(0);
  out.insert(out.end(), code.entry_point.begin(), code.entry_point.end());
  out.push_back(0);
  return out;
}

std::optional<SimBytecode> decode_bytecode(std::span<const std::uint8_t> bytes) {
  // Seven is the size with two empty names: 4 mark bytes, 1 letter, 2 terminators. The size is
  // tested first because the comparison and bytes[4] rely on it.
  if (bytes.size() < 7 || !std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin())) return std::nullopt;
  if (bytes[4] != 'p' && bytes[4] != 'v') return std::nullopt;
  SimBytecode code;
  code.pixel = bytes[4] == 'p';
  std::size_t i = 5;
  // Reads up to a zero byte and steps over it. Reaching the end without one is a failure, so
  // cut-off bytecode is refused.
  auto read = [&](std::string& out) {
    while (i < bytes.size() && bytes[i] != 0) out.push_back(static_cast<char>(bytes[i++]));
    if (i >= bytes.size()) return false;
    ++i;
    return true;
  };
  // The second name must end exactly at the last byte; anything after it makes the whole input
  // invalid.
  if (!read(code.source_name) || !read(code.entry_point) || i != bytes.size()) return std::nullopt;
  return code;
}

}  // namespace lumaro::platform::graphics::sim
