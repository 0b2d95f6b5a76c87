#pragma once
// The text of an errno value, for any thread. Defined here, in the header,
// so that programs which do not link the platform library (the local
// backend) use it too.
#include <cstring>
#include <string>

namespace pm {

// std::strerror is not thread-safe by its contract (it may hand every thread
// one static buffer), and GCC's std::error_code::message() calls it. The GNU
// strerror_r returns the text, in `buf` or in a string of its own.
inline std::string errnoText(int err) {
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace pm
