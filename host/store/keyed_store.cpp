// The keyed text store (see keyed_store.h).
#include "store/keyed_store.h"

namespace karv::store {

namespace {
Error todo() { return make_error("not implemented yet"); }
}  // namespace

Result<std::optional<std::string>> read_autosave_file(const AppHandle&, std::string_view) { return todo(); }
Result<void> write_autosave_file(const AppHandle&, std::string_view, std::string_view) { return todo(); }
Result<void> delete_autosave_file(const AppHandle&, std::string_view) { return todo(); }
Result<std::vector<std::string>> list_autosave_keys(const AppHandle&) { return todo(); }
Result<std::optional<std::string>> read_session_meta_file(const AppHandle&, std::string_view) { return todo(); }
Result<void> write_session_meta_file(const AppHandle&, std::string_view, std::string_view) { return todo(); }

}  // namespace karv::store
