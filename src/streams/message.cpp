// SPDX-License-Identifier: MIT
#include "streams/message.hpp"

message says(const char* sentence, std::initializer_list<message_part> parts) {
    message said;
    said.sentence = sentence;
    for (const message_part& part : parts) {
        // Parts past the eighth are dropped and the message is still made: nine given leave
        // `count` at 8, and the array is never overrun.
        if (said.count < message::most_parts) {
            said.parts[said.count++] = part;
        }
    }
    return said;
}

message and_why(message said, int reason) {
    said.reason_given = true;
    said.reason = reason;
    return said;
}
