// Registers the components this program ships under their ProgIDs. Front
// ends call it once at start; tests call it and then unregister a ProgID to
// reach the "cannot create" paths.
#pragma once

namespace lockvane {

void RegisterBuiltInComponents();

}  // namespace lockvane
