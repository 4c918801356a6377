// SPDX-License-Identifier: MIT
#include "streams/message.hpp"

void append(message& said, std::initializer_list<message_part> parts) {
    for (const message_part& part : parts) {
        if (said.count < message::most_parts) {
            said.parts[said.count++] = part;
        }
    }
}

message says(std::initializer_list<message_part> parts) {
    message said;
    append(said, parts);
    return said;
}

int reason_of(const message& said) {
    for (std::size_t i = 0; i < said.count; ++i) {
        if (said.parts[i].kind == message_part::reason) {
            return static_cast<int>(said.parts[i].value);
        }
    }
    return 0;
}
