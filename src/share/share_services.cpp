/*
 * Holds the one process-wide ShareServices, made on first use and shared by every caller after
 * that.
 */
#include "share/share_services.h"

namespace pm {

ShareServices& shareServices() {
    static ShareServices services;
    return services;
}

}  // namespace pm
