// SPDX-License-Identifier: MIT
#include "streams/block_order.hpp"

namespace {

// What the lock guards: taken for the length of one scope.
class held_lock {
public:
    explicit held_lock(pthread_mutex_t& lock) : lock_(lock) {
        (void)pthread_mutex_lock(&lock_);
    }
    ~held_lock() {
        (void)pthread_mutex_unlock(&lock_);
    }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;

private:
    pthread_mutex_t& lock_;
};

block_slot& slot_of(block_order& order, std::uint64_t block) {
    // Blocks a ring apart share a slot: with 4 slots, blocks 1, 5 and 9 take slot 1 in turn.
    // `slots` must not be zero.
    return order.slot[block % static_cast<std::uint64_t>(order.slots)];
}

// Lets go of `block`'s slot, for the block a ring later.
void let_go(block_order& order, std::uint64_t block) {
    block_slot& slot = slot_of(order, block);
    // A repeated release, or one for a block not holding the slot, changes nothing. With 4 slots,
    // letting go of block 5 sets the turn to 9.
    if (slot.held && slot.block == block) {
        slot.held = false;
        slot.turn = block + static_cast<std::uint64_t>(order.slots);
    }
}

// `block` takes `slot`, whose turn it is.
void take_slot(block_slot& slot, std::uint64_t block) {
    slot.held = true;
    slot.block = block;
    // The last block's `part` stays in the slot, so `read` must be cleared or advance() could
    // merge it again.
    slot.read = false;
    slot.got = 0;
}

// The run ends at `block`, which failed, unless it ended before.
void fail_at(block_order& order, std::uint64_t block, block_failure failure, int reason) {
    // The earliest failure wins whatever order threads report in: in a longer run, failures at 7,
    // 5 and 8 leave the end at 5.
    if (block < order.end_block) {
        order.end_block = block;
        order.failure = failure;
        order.reason = reason;
    }
}

// The run ends after `block`: what a failure after it would have said, one
// thread would never have met.
void end_after(block_order& order, std::uint64_t block) {
    if (block + 1 < order.end_block) {
        order.end_block = block + 1;
        order.failure = block_failure::none;
        order.reason = 0;
    }
}

// Moves `read_through` over the blocks read since, in order, merging their
// tallies.
void advance(block_order& order) {
    while (order.read_through < order.end_block) {
        const block_slot& next = slot_of(order, order.read_through);
        // Stops at the first gap: if block 3 is read before block 2, both are passed once 2
        // arrives.
        if (!next.held || next.block != order.read_through || !next.read) {
            return;
        }
        if (order.tally != nullptr) {
            merge_tally(*order.tally, next.part);
        }
        order.bytes_through += next.got;
        // With nothing to write, the slot is free as soon as its tally is merged.
        if (order.only_tallied) {
            let_go(order, order.read_through);
        }
        ++order.read_through;
    }
}

}  // namespace

void start_order(block_order& order, const order_plan& plan) {
    held_lock held(order.lock);
    order.length = plan.length;
    order.block_bytes = plan.block_bytes;
    order.slots = plan.slots < most_ring_slots ? plan.slots : most_ring_slots;
    order.tally = plan.tally;
    order.only_tallied = plan.only_tallied;
    order.next_block = 0;
    order.read_through = 0;
    order.bytes_through = 0;
    // Rounded up, so a short last block counts: 100 bytes in blocks of 32 make 4 blocks, and no
    // bytes make none.
    order.end_block = (plan.length + plan.block_bytes - 1) / plan.block_bytes;
    order.failure = block_failure::none;
    order.reason = 0;
    order.next_worker = 0;
    // Stands for no look begun: look_begun_before() is then false for every block of the run.
    order.look_block = order.end_block;
    for (int i = 0; i < most_ring_slots; ++i) {
        order.slot[i] = block_slot{};
        order.slot[i].turn = static_cast<std::uint64_t>(i);
    }
}

int take_worker_number(block_order& order) {
    held_lock held(order.lock);
    return order.next_worker++;
}

bool claim_block(block_order& order, std::uint64_t& block) {
    held_lock held(order.lock);
    if (order.next_block >= order.end_block) {
        return false;
    }
    // The number is taken before the wait, which gives up the lock, so no other thread can claim
    // the same block meanwhile.
    block = order.next_block++;
    block_slot& slot = slot_of(order, block);
    while (slot.turn != block && block < order.end_block) {
        (void)pthread_cond_wait(&order.changed, &order.lock);
    }
    // The end may have moved during the wait; the slot was not taken, so there is nothing to let
    // go.
    if (block >= order.end_block) {
        return false;
    }
    take_slot(slot, block);
    return true;
}

void block_read(block_order& order, std::uint64_t block, const block_taken& taken,
                const code_page_tally& part) {
    held_lock held(order.lock);
    block_slot& slot = slot_of(order, block);
    if (taken.got < 0) {
        fail_at(order, block, block_failure::read, taken.reason);
        let_go(order, block);
    } else {
        const auto got = static_cast<std::size_t>(taken.got);
        slot.got = got;
        slot.part = part;
        slot.read = true;
        if (part.look_bytes > 0 && block < order.look_block) {
            order.look_block = block;
        }
        // The end must move before advance() runs: if block 3 comes up short with block 4 already
        // read, advance() would otherwise merge block 4 too.
        if (got < taken.wanted || (order.only_tallied && tally_settled(part))) {
            end_after(order, block);
        }
        advance(order);
    }
    (void)pthread_cond_broadcast(&order.changed);
}

bool look_begun_before(block_order& order, std::uint64_t block) {
    held_lock held(order.lock);
    return order.look_block < block;
}

bool wait_to_write(block_order& order, std::uint64_t block, std::size_t& got) {
    held_lock held(order.lock);
    // Waits until this block and all before it are read, not until earlier ones are written. `got`
    // counts only when the result is true.
    while (block < order.end_block && order.read_through <= block) {
        (void)pthread_cond_wait(&order.changed, &order.lock);
    }
    got = slot_of(order, block).got;
    return block < order.end_block;
}

writer_next next_writer_step(block_order& order, std::uint64_t block) {
    held_lock held(order.lock);
    for (;;) {
        // Checked first, because a failed write can move the end below read_through.
        if (block >= order.end_block) {
            return {};
        }
        if (order.read_through > block) {
            return {.step = writer_step::write, .got = slot_of(order, block).got};
        }
        // Takes a block only if its slot is free now, since the writer may itself hold up that
        // slot: with 4 slots and block 2 unwritten, block 6 cannot start until 2 is let go.
        if (order.next_block < order.end_block &&
            slot_of(order, order.next_block).turn == order.next_block) {
            const std::uint64_t taken = order.next_block++;
            take_slot(slot_of(order, taken), taken);
            return {.step = writer_step::read, .taken = taken};
        }
        (void)pthread_cond_wait(&order.changed, &order.lock);
    }
}

void block_written(block_order& order, std::uint64_t block, bool written, int reason) {
    held_lock held(order.lock);
    if (!written) {
        fail_at(order, block, block_failure::write, reason);
    }
    // Let go even after a failed write; the broadcast then also shows waiting threads the new end.
    let_go(order, block);
    (void)pthread_cond_broadcast(&order.changed);
}

void release_block(block_order& order, std::uint64_t block) {
    held_lock held(order.lock);
    let_go(order, block);
    (void)pthread_cond_broadcast(&order.changed);
}

// `block` itself stays in the run, and its slot is not let go here.
void stop_after(block_order& order, std::uint64_t block) {
    held_lock held(order.lock);
    end_after(order, block);
    (void)pthread_cond_broadcast(&order.changed);
}
