#pragma once
// The look of a modal alert: the same three styles for the interface kit's
// alert and for the backend client's messages to the user.

namespace pm {

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

}  // namespace pm
