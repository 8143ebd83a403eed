#include "network/session/channel.h"

#include "common/assertion.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <thread>

namespace Network {

namespace {

// Bit (to × count + from) is set for every allowed transition.
struct TransitionTables {
    std::bitset<SYSTEM_STATE_COUNT * SYSTEM_STATE_COUNT> System;
    std::bitset<IO_STATE_COUNT * IO_STATE_COUNT> Io;
};

const TransitionTables& Tables() {
    static TransitionTables tables;
    static std::once_flag filled;
    std::call_once(filled, [] {
        const struct { uint64_t From; std::initializer_list<uint64_t> To; } system[] = {
            {SYSTEM_STARTING, {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTED, SYSTEM_REMOTE_SHUTDOWN,
                               SYSTEM_REMOTE_STOP, SYSTEM_STOPPING}},
            {SYSTEM_STARTING_NOT_EMPTY, {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_SEND_PENDING,
                                         SYSTEM_REMOTE_STOP, SYSTEM_STOPPING_NOT_EMPTY}},
            {SYSTEM_STARTING_SEND_PENDING, {SYSTEM_STARTED, SYSTEM_STOPPING}},
            {SYSTEM_STARTED, {SYSTEM_LOCAL_SHUTDOWN, SYSTEM_REMOTE_SHUTDOWN, SYSTEM_BOTH_SHUTDOWN,
                              SYSTEM_REMOTE_STOP, SYSTEM_STOPPING}},
            {SYSTEM_LOCAL_SHUTDOWN, {SYSTEM_BOTH_SHUTDOWN, SYSTEM_REMOTE_STOP, SYSTEM_STOPPING}},
            {SYSTEM_REMOTE_SHUTDOWN, {SYSTEM_BOTH_SHUTDOWN, SYSTEM_REMOTE_STOP, SYSTEM_STOPPING}},
            {SYSTEM_BOTH_SHUTDOWN, {SYSTEM_REMOTE_STOP, SYSTEM_STOPPING}},
            {SYSTEM_REMOTE_STOP, {SYSTEM_STOPPING}},
            {SYSTEM_STOPPING, {SYSTEM_STOPPED}},
            {SYSTEM_STOPPING_NOT_EMPTY, {SYSTEM_STOPPED, SYSTEM_STOPPING_SEND_PENDING}},
            {SYSTEM_STOPPING_SEND_PENDING, {SYSTEM_STOPPED}},
        };
        for (const auto& row : system)
            for (uint64_t to : row.To)
                tables.System.set(to * SYSTEM_STATE_COUNT + row.From);
        const struct { uint64_t From; std::initializer_list<uint64_t> To; } io[] = {
            {IO_NOT_OPEN, {IO_CLOSED, IO_IDLE}},
            {IO_IDLE, {IO_CLOSED, IO_RECEIVING, IO_SENDING}},
            {IO_RECEIVING, {IO_IDLE, IO_SENDING_RECEIVING, IO_CLOSING_RECEIVING}},
            {IO_SENDING, {IO_IDLE, IO_SENDING_RECEIVING, IO_CLOSING_SENDING}},
            {IO_SENDING_RECEIVING, {IO_RECEIVING, IO_SENDING, IO_CLOSING_SENDING_RECEIVING}},
            {IO_CLOSING_RECEIVING, {IO_CLOSING_RECEIVE_DONE}},
            {IO_CLOSING_SENDING, {IO_CLOSING_SEND_DONE}},
            {IO_CLOSING_SENDING_RECEIVING, {IO_CLOSING_RECEIVING, IO_CLOSING_SENDING}},
            {IO_CLOSING_RECEIVE_DONE, {IO_CLOSED}},
            {IO_CLOSING_SEND_DONE, {IO_CLOSED}},
        };
        for (const auto& row : io)
            for (uint64_t to : row.To)
                tables.Io.set(to * IO_STATE_COUNT + row.From);
    });
    return tables;
}

bool IsOneOf(uint64_t state, std::initializer_list<uint64_t> states) {
    for (uint64_t candidate : states)
        if (state == candidate)
            return true;
    return false;
}

}  // namespace

ChannelStateWord::ChannelStateWord(Kind kind, uint64_t initial) : Table(kind), Word(initial) {
    Tables();
}

bool ChannelStateWord::Move(uint64_t from, uint64_t to) {
    const TransitionTables& tables = Tables();
    if (Table == SystemTable) {
        if (from >= SYSTEM_STATE_COUNT || to >= SYSTEM_STATE_COUNT ||
            !tables.System.test(to * SYSTEM_STATE_COUNT + from))
            return false;
    } else if (from >= IO_STATE_COUNT || to >= IO_STATE_COUNT ||
               !tables.Io.test(to * IO_STATE_COUNT + from)) {
        return false;
    }
    uint64_t expected = from;
    return Word.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

Channel::Channel(ChannelID localId, std::weak_ptr<ChannelCarrier> session)
    : SessionRef(std::move(session)),
      LocalId(localId),
      SystemState(ChannelStateWord::SystemTable, SYSTEM_STARTING),
      IoState(ChannelStateWord::IoTable, IO_NOT_OPEN) {}

Channel::~Channel() {
    const bool PreparedForDestroy = this->PreparedForDestroy.load();
    COMMON_ASSERT(PreparedForDestroy && "Object is not ready for destroy.");
}

std::shared_ptr<ChannelCarrier> Channel::LockSession() {
    std::lock_guard<std::mutex> held(SessionGuard);
    return SessionRef.lock();
}

Common::Error Channel::GetEndReason() {
    std::shared_ptr<ChannelCarrier> session = LockSession();
    return session ? session->GetEndReason() : Common::Error();
}

bool Channel::SetRemoteId(ChannelID id) {
    const ChannelID RemoteId = this->RemoteId.load();
    if (!COMMON_ASSERT(!RemoteId))
        return false;
    if (!Start()) {
        // A session ending at this moment may have stopped the new channel already.
        if (!IsOneOf(SystemState.Get(), {SYSTEM_REMOTE_STOP, SYSTEM_STOPPING, SYSTEM_STOPPED}))
            Common::ReportAssertion("Method called at invalid channel state.", __FILE__,
                                    __LINE__);
        return false;
    }
    this->RemoteId.store(id, std::memory_order_release);
    return true;
}

bool Channel::CompleteOpen(ChannelID id) {
    const ChannelID RemoteId = this->RemoteId.load();
    if (!COMMON_ASSERT(!RemoteId))
        return false;
    if (!Start())
        return false;
    if (SystemState.Get() != SYSTEM_STOPPED)
        this->RemoteId.store(id, std::memory_order_release);
    OpenEvent.Set();
    return true;
}

bool Channel::Start() {
    std::unique_lock<std::recursive_mutex> held(SendLock);
    if (SystemState.Move(SYSTEM_STOPPING_NOT_EMPTY, SYSTEM_STOPPING_SEND_PENDING)) {
        // The user stopped the channel while its data waited for the confirmation: the data
        // still goes out, then the peer is told that the channel closed.
        held.unlock();
        FlushSendQueue();
        FinishStop(true);
        held.lock();
        return true;
    }
    if (SystemState.Move(SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_SEND_PENDING)) {
        if (!FlushSendQueue()) {
            if (SystemState.Get() != SYSTEM_STOPPED) {
                held.unlock();
                Stop(true);
            }
            return false;
        }
    }
    if (!SystemState.Move(SYSTEM_STARTING, SYSTEM_STARTED) &&
        !SystemState.Move(SYSTEM_STARTING_SEND_PENDING, SYSTEM_STARTED))
        return false;
    const bool opened = IoState.Move(IO_NOT_OPEN, IO_IDLE);
    if (RemoteStopPending.exchange(false)) {
        held.unlock();
        OnRemoteStop();
    }
    return opened;
}

bool Channel::FlushSendQueue() {
    std::shared_ptr<ChannelCarrier> session = LockSession();
    bool sent = true;
    while (!SendQueue.empty()) {
        std::shared_ptr<ChannelBuffer> buffer = std::move(SendQueue.front());
        SendQueue.pop_front();
        if (sent)
            sent = session && session->SendChannelData(*this, buffer->Data(), buffer->Length,
                                                       nullptr, 0, nullptr, 0);
    }
    return sent;
}

bool Channel::Send(const void* data1, size_t size1, const void* data2, size_t size2,
                   const void* data3, size_t size3) {
    {
        std::unique_lock<std::recursive_mutex> held(SendLock);
        if (SystemState.Get() == SYSTEM_STARTING_SEND_PENDING) {
            held.unlock();
            OpenEvent.Wait();
        } else if (SystemState.Move(SYSTEM_STARTING, SYSTEM_STARTING_NOT_EMPTY) ||
                   SystemState.Move(SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_NOT_EMPTY)) {
            // Not confirmed yet: the data waits in order and goes out when the reply arrives.
            const size_t total = size1 + size2 + size3;
            if (total != 0) {
                std::shared_ptr<ChannelCarrier> session = LockSession();
                std::shared_ptr<ChannelBuffer> buffer =
                    session ? session->AllocateBuffer(total) : nullptr;
                if (!buffer)
                    return false;
                buffer->Length = total;
                uint8_t* target = buffer->Data();
                for (auto [data, size] : {std::pair{data1, size1}, std::pair{data2, size2},
                                          std::pair{data3, size3}}) {
                    if (size != 0)
                        std::memcpy(target, data, size);
                    target += size;
                }
                SendQueue.push_back(std::move(buffer));
            }
            return true;
        }
    }
    for (;;) {
        const uint64_t state = SystemState.Get();
        if (state != SYSTEM_STARTED && state != SYSTEM_REMOTE_SHUTDOWN)
            return false;
        if (IoState.Move(IO_IDLE, IO_SENDING) || IoState.Move(IO_RECEIVING, IO_SENDING_RECEIVING))
            break;
        std::this_thread::yield();
    }
    std::shared_ptr<ChannelCarrier> session = LockSession();
    const bool sent =
        session && session->SendChannelData(*this, data1, size1, data2, size2, data3, size3);
    session.reset();
    LeaveIo(true);
    return sent;
}

// Ends a write (sending) or a read: the I/O word moves along the first transition that starts
// at its state; the last one, into a "done" state of a stopping channel, releases the stopper.
void Channel::LeaveIo(bool sending) {
    struct Transition {
        uint64_t From, To;
    };
    static constexpr Transition SendTransitions[] = {
        {IO_SENDING, IO_IDLE},
        {IO_SENDING_RECEIVING, IO_RECEIVING},
        {IO_CLOSING_SENDING_RECEIVING, IO_CLOSING_RECEIVING},
        {IO_CLOSING_SENDING, IO_CLOSING_SEND_DONE}};
    static constexpr Transition ReceiveTransitions[] = {
        {IO_RECEIVING, IO_IDLE},
        {IO_SENDING_RECEIVING, IO_SENDING},
        {IO_CLOSING_SENDING_RECEIVING, IO_CLOSING_SENDING},
        {IO_CLOSING_RECEIVING, IO_CLOSING_RECEIVE_DONE}};
    const Transition* transitions = sending ? SendTransitions : ReceiveTransitions;
    for (;;) {
        const uint64_t state = IoState.Get();
        if (state == IO_CLOSED)
            return;
        const Transition* found = nullptr;
        for (int i = 0; i < 4; ++i)
            if (transitions[i].From == state)
                found = &transitions[i];
        if (!found) {
            Common::ReportAssertion("State logic broken", __FILE__, __LINE__);
            return;
        }
        if (IoState.Move(found->From, found->To)) {
            if (found == &transitions[3])
                IoDoneEvent.Set();
            return;
        }
    }
}

size_t Channel::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) {
    if (!buffer1)
        size1 = 0;
    if (!buffer2)
        size2 = 0;
    if (size1 == 0 && size2 == 0)
        return 0;
    if (IsOneOf(SystemState.Get(),
                {SYSTEM_STARTING, SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_SEND_PENDING})) {
        OpenEvent.Wait();
        // Data and a half-close may follow the confirmation before this reader wakes, so every
        // opened state goes on to read what was queued.
        if (IsOneOf(SystemState.Get(), {SYSTEM_STOPPED, SYSTEM_STARTING, SYSTEM_STARTING_NOT_EMPTY,
                                        SYSTEM_STARTING_SEND_PENDING}))
            return 0;
    }
    for (;;) {
        if (IsOneOf(SystemState.Get(), {SYSTEM_STOPPING, SYSTEM_STOPPING_NOT_EMPTY,
                                        SYSTEM_STOPPING_SEND_PENDING, SYSTEM_STOPPED}))
            return 0;
        if (IoState.Move(IO_IDLE, IO_RECEIVING) || IoState.Move(IO_SENDING, IO_SENDING_RECEIVING))
            break;
        std::this_thread::yield();
    }
    auto* target1 = static_cast<uint8_t*>(buffer1);
    auto* target2 = static_cast<uint8_t*>(buffer2);
    size_t total = 0;
    bool endSeen = false;
    for (;;) {
        const size_t taken = TakeReceived(target1, size1, target2, size2);
        if (taken != 0) {
            total += taken;
            if (partial || size1 + size2 == 0)
                break;
            continue;
        }
        if (InterruptRequested.exchange(false))
            break;
        const uint64_t state = SystemState.Get();
        if (state == SYSTEM_STARTED || state == SYSTEM_LOCAL_SHUTDOWN) {
            const size_t written = WaitForData(target1, size1, target2, size2, partial);
            total += written;
            if (written != 0 && (partial || size1 + size2 == 0))
                break;
            continue;
        }
        if (IsOneOf(state, {SYSTEM_REMOTE_SHUTDOWN, SYSTEM_BOTH_SHUTDOWN, SYSTEM_REMOTE_STOP,
                            SYSTEM_STOPPING})) {
            // The queue was found empty before the end was seen: the receive thread may have
            // queued the last frames in between, so the queue is looked at once more.
            if (endSeen)
                break;
            endSeen = true;
            continue;
        }
        if (state == SYSTEM_STARTING_NOT_EMPTY) {
            Common::ReportAssertion("State login is broken", __FILE__, __LINE__);
            break;
        }
        Common::ReportAssertion("State logic broken", __FILE__, __LINE__);
        total = 0;
        break;
    }
    LeaveIo(false);
    return total;
}

size_t Channel::WaitForData(uint8_t*& buffer1, size_t& size1, uint8_t*& buffer2,
                            size_t& size2, bool partial) {
    {
        std::lock_guard<std::recursive_mutex> held(ReceiveLock);
        // Bytes may have come since the queue was looked at, or wait in a buffer behind a
        // drained one.
        if (Unread != 0)
            return 0;
        ReaderNeed = partial ? 1 : size1 + size2;
        Lent = LentSpace{buffer1, size1, buffer2, size2, partial, 0, false};
        Lending = true;
    }
    DataEvent.Wait();
    std::unique_lock<std::recursive_mutex> held(ReceiveLock);
    // The receive thread may be writing into the space: the reader leaves after it.
    LentReturned.wait(held, [this] { return !Lent.InUse; });
    Lending = false;
    ReaderNeed = 0;
    const size_t written = Lent.Filled;
    const size_t first = std::min(written, size1);
    buffer1 += first;
    size1 -= first;
    buffer2 += written - first;
    size2 -= written - first;
    return written;
}

bool Channel::BorrowReaderSpace(uint8_t*& target, size_t& space) {
    const uint64_t state = SystemState.Get();
    if (state != SYSTEM_STARTED && state != SYSTEM_LOCAL_SHUTDOWN)
        return false;
    std::lock_guard<std::recursive_mutex> held(ReceiveLock);
    const size_t size = Lent.Size1 + Lent.Size2;
    // Queued bytes come first; a partial reader that has bytes, a full space and an interrupted
    // reader are left to wake.
    if (!Lending || Lent.InUse || !ReceiveQueue.empty() || Lent.Filled >= size ||
        (Lent.Partial && Lent.Filled != 0) || InterruptRequested.load())
        return false;
    if (Lent.Filled < Lent.Size1) {
        target = Lent.Buffer1 + Lent.Filled;
        space = Lent.Size1 - Lent.Filled;
    } else {
        target = Lent.Buffer2 + (Lent.Filled - Lent.Size1);
        space = size - Lent.Filled;
    }
    Lent.InUse = true;
    return true;
}

void Channel::ReturnReaderSpace(size_t received) {
    bool wake = false;
    {
        std::lock_guard<std::recursive_mutex> held(ReceiveLock);
        Lent.InUse = false;
        Lent.Filled += received;
        wake = received != 0 && (Lent.Partial || Lent.Filled == Lent.Size1 + Lent.Size2);
        if (wake)
            ReaderNeed = 0;
    }
    LentReturned.notify_all();
    if (wake)
        DataEvent.Set();
}

size_t Channel::TakeReceived(uint8_t*& buffer1, size_t& size1, uint8_t*& buffer2,
                             size_t& size2) {
    if (!COMMON_ASSERT(size1 + size2 > 0))
        return 0;
    // The bytes are copied outside the lock, so the receive thread can append to this buffer
    // or queue the next one meanwhile. Bytes below WriteOffset never change, and only the one
    // reader moves ReadOffset or pops the queue; the shared pointer keeps the buffer alive.
    std::shared_ptr<ChannelBuffer> front;
    size_t readOffset = 0, available = 0;
    bool complete = false;
    {
        std::lock_guard<std::recursive_mutex> held(ReceiveLock);
        if (ReceiveQueue.empty())
            return 0;
        front = ReceiveQueue.front();
        if (front->ReadOffset == 0)
            front->ReadOffset = ChannelPrefixSize;
        readOffset = front->ReadOffset;
        available = front->WriteOffset - readOffset;
        complete = front->WriteOffset == front->Length;
    }
    const uint8_t* source = front->Data() + readOffset;
    size_t taken = 0;
    for (auto [target, size] : {std::pair{&buffer1, &size1}, std::pair{&buffer2, &size2}}) {
        const size_t count = std::min(*size, available);
        if (count == 0)
            continue;
        std::memcpy(*target, source + taken, count);
        *target += count;
        *size -= count;
        available -= count;
        taken += count;
    }
    std::lock_guard<std::recursive_mutex> held(ReceiveLock);
    // A stop may have emptied the queue in between; the copied bytes stay the reader's.
    if (ReceiveQueue.empty() || ReceiveQueue.front() != front)
        return taken;
    Unread -= taken;
    if (available == 0 && complete)
        ReceiveQueue.pop_front();
    else
        front->ReadOffset += taken;
    return taken;
}

void Channel::OnData(const std::shared_ptr<ChannelBuffer>& buffer, bool first,
                     uint64_t received) {
    // Frames that arrive after a local half-close are queued too: the peer may still send.
    const uint64_t state = SystemState.Get();
    if (state != SYSTEM_STARTED && state != SYSTEM_LOCAL_SHUTDOWN)
        return;
    // A waiting reader is woken once the bytes it waits for are queued, or a batch of them that
    // it can copy while the rest arrives; a wake-up for every piece of a large frame would cost
    // more in switching than the copy itself.
    constexpr uint64_t WakeBatch = DataChunkSize / 4;
    bool wake = false;
    {
        std::lock_guard<std::recursive_mutex> held(ReceiveLock);
        if (!COMMON_ASSERT(buffer))
            return;
        ChannelID prefix = 0;
        std::memcpy(&prefix, buffer->Data(), sizeof(prefix));
        // A stop that began after the receive thread found this channel forgets the remote id
        // and then drops the queue: the frame is dropped with it.
        const ChannelID remote = RemoteId.load();
        if (remote == 0)
            return;
        if (!COMMON_ASSERT(prefix == remote) ||
            !COMMON_ASSERT(buffer->WriteOffset >= buffer->ReadOffset) ||
            !COMMON_ASSERT(buffer->WriteOffset < received))
            return;
        if (first)
            ReceiveQueue.push_back(buffer);
        Unread += received - std::max<uint64_t>(buffer->WriteOffset, ChannelPrefixSize);
        buffer->WriteOffset = received;
        // Bytes the receive thread wrote into the reader's space come before these: the reader
        // takes them now.
        if (ReaderNeed != 0 &&
            (Unread >= std::min(ReaderNeed, WakeBatch) || (Lending && Lent.Filled != 0))) {
            ReaderNeed = 0;
            wake = true;
        }
    }
    if (wake)
        DataEvent.Set();
}

bool Channel::Interrupt() {
    if (IoState.Get() != IO_RECEIVING)
        return false;
    InterruptRequested.store(true);
    DataEvent.Set();
    return true;
}

void Channel::Shutdown() {
    // A half-close before the peer confirmed the channel would otherwise be dropped while the
    // queued data still goes out, and the peer would wait for the end forever: wait until the
    // opening is decided, as a reader does.
    if (IsOneOf(SystemState.Get(),
                {SYSTEM_STARTING, SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_SEND_PENDING}))
        OpenEvent.Wait();
    for (;;) {
        if (SystemState.Move(SYSTEM_STARTED, SYSTEM_LOCAL_SHUTDOWN) ||
            SystemState.Move(SYSTEM_REMOTE_SHUTDOWN, SYSTEM_BOTH_SHUTDOWN))
            break;
        const uint64_t state = SystemState.Get();
        if (state != SYSTEM_STARTED && state != SYSTEM_REMOTE_SHUTDOWN)
            return;
    }
    if (std::shared_ptr<ChannelCarrier> session = LockSession())
        session->SendChannelShutdown(*this);
}

void Channel::OnRemoteShutdown() {
    const uint64_t current = SystemState.Get();
    if (IsOneOf(current, {SYSTEM_REMOTE_STOP, SYSTEM_STARTING_SEND_PENDING,
                          SYSTEM_STOPPING_SEND_PENDING, SYSTEM_STARTING_NOT_EMPTY,
                          SYSTEM_STOPPING_NOT_EMPTY}))
        Common::ReportAssertion("State logic broken", __FILE__, __LINE__);
    for (;;) {
        if (SystemState.Move(SYSTEM_STARTING, SYSTEM_REMOTE_SHUTDOWN) ||
            SystemState.Move(SYSTEM_STARTED, SYSTEM_REMOTE_SHUTDOWN) ||
            SystemState.Move(SYSTEM_LOCAL_SHUTDOWN, SYSTEM_BOTH_SHUTDOWN))
            break;
        if (!IsOneOf(SystemState.Get(),
                     {SYSTEM_STARTING, SYSTEM_STARTED, SYSTEM_LOCAL_SHUTDOWN}))
            return;
    }
    DataEvent.Set();
}

void Channel::OnRemoteStop() {
    if (SystemState.Get() == SYSTEM_STARTING_SEND_PENDING) {
        // The session ended while the confirmation's thread sends the data queued before it
        // (its send may be what failed): the stop is applied once that send is done, by Start
        // if it is still sending, here if it already finished.
        RemoteStopPending.store(true);
        if (SystemState.Get() == SYSTEM_STARTING_SEND_PENDING || !RemoteStopPending.exchange(false))
            return;
    }
    const uint64_t current = SystemState.Get();
    if (current == SYSTEM_STOPPING || current == SYSTEM_STOPPED)
        return;
    if (IsOneOf(current, {SYSTEM_REMOTE_STOP, SYSTEM_STARTING_SEND_PENDING,
                          SYSTEM_STOPPING_SEND_PENDING}))
        Common::ReportAssertion("State logic broken", __FILE__, __LINE__);
    IoState.Move(IO_NOT_OPEN, IO_IDLE);
    for (;;) {
        const uint64_t state = SystemState.Get();
        if (state == SYSTEM_STARTING || state == SYSTEM_STARTING_NOT_EMPTY) {
            if (SystemState.Move(state, SYSTEM_REMOTE_STOP)) {
                OpenEvent.Set();
                return;
            }
        } else if (IsOneOf(state, {SYSTEM_STARTED, SYSTEM_LOCAL_SHUTDOWN, SYSTEM_REMOTE_SHUTDOWN,
                                   SYSTEM_BOTH_SHUTDOWN})) {
            if (SystemState.Move(state, SYSTEM_REMOTE_STOP)) {
                DataEvent.Set();
                return;
            }
        } else if (state == SYSTEM_STOPPING_NOT_EMPTY) {
            if (SystemState.Move(state, SYSTEM_STOPPED)) {
                StoppedEvent.Set();
                return;
            }
        } else {
            return;
        }
    }
}

bool Channel::WaitOpen() {
    OpenEvent.Wait();
    return SystemState.Get() == SYSTEM_STARTED;
}

bool Channel::Stop(bool notify) {
    for (;;) {
        const uint64_t state = SystemState.Get();
        if (IsOneOf(state, {SYSTEM_STARTING, SYSTEM_STARTING_SEND_PENDING, SYSTEM_STARTED,
                            SYSTEM_LOCAL_SHUTDOWN, SYSTEM_REMOTE_SHUTDOWN, SYSTEM_BOTH_SHUTDOWN,
                            SYSTEM_REMOTE_STOP})) {
            if (SystemState.Move(state, SYSTEM_STOPPING)) {
                FinishStop(notify);
                return true;
            }
            continue;
        }
        if (state == SYSTEM_STARTING_NOT_EMPTY) {
            // The queued data waits for the peer's reply (or close), which completes the stop.
            if (!SystemState.Move(state, SYSTEM_STOPPING_NOT_EMPTY))
                continue;
            OpenEvent.Set();
        }
        StoppedEvent.Wait();
        const uint64_t stopped = SystemState.Get();
        COMMON_ASSERT(stopped == SYSTEM_STOPPED &&
                      "SystemState.GetState() == SYSTEM_STOPPED");
        return true;
    }
}

void Channel::FinishStop(bool notify) {
    for (bool closed = false; !closed;) {
        switch (IoState.Get()) {
            case IO_IDLE: closed = IoState.Move(IO_IDLE, IO_CLOSED); break;
            case IO_NOT_OPEN: closed = IoState.Move(IO_NOT_OPEN, IO_CLOSED); break;
            case IO_RECEIVING: closed = IoState.Move(IO_RECEIVING, IO_CLOSING_RECEIVING); break;
            case IO_SENDING: closed = IoState.Move(IO_SENDING, IO_CLOSING_SENDING); break;
            case IO_SENDING_RECEIVING:
                closed = IoState.Move(IO_SENDING_RECEIVING, IO_CLOSING_SENDING_RECEIVING);
                break;
            default: closed = true; break;
        }
    }
    if (IoState.Get() != IO_CLOSED) {
        DataEvent.Set();  // wakes a blocked reader
        IoDoneEvent.Wait();
        if (!IoState.Move(IO_CLOSING_RECEIVE_DONE, IO_CLOSED) &&
            !IoState.Move(IO_CLOSING_SEND_DONE, IO_CLOSED))
            Common::ReportAssertion("State logic broken", __FILE__, __LINE__);
    }
    if (notify) {
        if (std::shared_ptr<ChannelCarrier> session = LockSession()) {
            session->RemoveChannel(*this);
            session->SendChannelClosed(*this);
        }
    }
    RemoteId.store(0, std::memory_order_release);
    {
        std::lock_guard<std::recursive_mutex> held(ReceiveLock);
        ReceiveQueue.clear();
        Unread = 0;
    }
    OpenEvent.Set();
    if (!SystemState.Move(SYSTEM_STOPPING, SYSTEM_STOPPED) &&
        !SystemState.Move(SYSTEM_STOPPING_SEND_PENDING, SYSTEM_STOPPED))
        Common::ReportAssertion("State logic broken", __FILE__, __LINE__);
    StoppedEvent.Set();
}

void Channel::OnProxyReleased() {
    const uint64_t state = SystemState.Get();
    if (state == SYSTEM_REMOTE_STOP)
        Stop(false);
    else if (state != SYSTEM_STOPPED)
        Stop(true);
    {
        std::lock_guard<std::mutex> held(SessionGuard);
        SessionRef.reset();
    }
    PreparedForDestroy.store(true);
}

Socket* Channel::GetSocket() {
    std::shared_ptr<ChannelCarrier> session = LockSession();
    return session ? session->GetTransportSocket() : nullptr;
}

uint8_t Channel::GetKind() {
    std::shared_ptr<ChannelCarrier> session = LockSession();
    return session ? session->GetTransportKind() : static_cast<uint8_t>(LostTransportStream);
}

}  // namespace Network
