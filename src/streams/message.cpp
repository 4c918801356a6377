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
