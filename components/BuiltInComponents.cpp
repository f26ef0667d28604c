// The ProgID table of the components that ship with the program.
#include "components/BuiltInComponents.h"

#include "components/CompressionComponent.h"
#include "components/FtpComponent.h"
#include "platform/ComponentRegistry.h"

namespace lockvane {

void RegisterBuiltInComponents() {
    RegisterComponent(kCompressionProgId, [] { return std::make_unique<CZstdCompressionComponent>(); });
    RegisterComponent(kFtpProgId, [] { return CreateFtpComponent(); });
}

}  // namespace lockvane
