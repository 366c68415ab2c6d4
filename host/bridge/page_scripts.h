// The scripts the shell injects into the page's top frame at document start,
// before any page script: the bridge (window.karvHost, docs/bridge.md) and
// the opener's click handler.
#pragma once

#include <string>
#include <string_view>

namespace karv {

std::string_view bridge_script();
std::string_view opener_script();

// The script that delivers one host event to the page's listeners.
// `json_payload` is JSON text made by the host.
std::string emit_script(std::string_view event, std::string_view json_payload);

}  // namespace karv
