#pragma once
// A self-wake channel: a connected pair of local stream sockets, both ends close-on-exec, the
// read end non-blocking. A thread waiting in poll on the read end is woken by one byte written
// to the write end from any thread. The write uses MSG_NOSIGNAL, so a wake after the read end has
// gone fails quietly instead of raising SIGPIPE (a pipe would kill a process that does not ignore
// the signal), and MSG_DONTWAIT, so a full channel (a wake is pending anyway) never blocks the
// waker.
namespace Network::Detail {

// Fills fds with {read end, write end}; false (and errno set, fds -1) when it cannot be made.
bool CreateWakeChannel(int fds[2]);
// Writes one zero byte; false when it could not be written.
bool WriteWakeByte(int writeEnd);
// Reads 32 bytes at a time while a read returns exactly 32.
void DrainWakeChannel(int readEnd);

}  // namespace Network::Detail
