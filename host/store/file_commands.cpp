// The user file commands (see file_commands.h).
#include "store/file_commands.h"

namespace karv::store {

namespace {
Error todo() { return make_error("not implemented yet"); }
}  // namespace

Result<std::string> read_file(std::string_view) { return todo(); }
Result<void> save_binary_file(std::string_view, std::span<const std::uint8_t>) { return todo(); }
Result<void> save_binary_file_b64(std::string_view, std::string_view, bool) { return todo(); }
Result<void> write_file_chunk(std::string_view, std::span<const std::uint8_t>, bool) { return todo(); }
Result<void> rename_file(std::string_view, std::string_view) { return todo(); }
Result<void> delete_file(std::string_view) { return todo(); }

}  // namespace karv::store
