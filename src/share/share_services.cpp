#include "backend_client/export/share_services.h"

namespace pm {

ShareServices& shareServices() {
    static ShareServices services;
    return services;
}

}  // namespace pm
