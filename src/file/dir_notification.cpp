// Change notification of POSIX directories by polling: one thread for the whole process visits
// the watched directories in turn, compares each one's modification time with the one seen
// before and calls the watch's callback when it differs. Polling sees what changes a
// directory's own modification time (entries created, removed or renamed in it), not writes
// into files inside it.
//
// Every watch field, the ring of queued watches, the count, the thread handle and the stop flag
// are touched only under NotificationMutex. Callbacks run on the thread without the mutex.
#include "common/assertion.h"
#include "file/file_errors.h"
#include "file/posix_dir.h"
#include "file/system_time.h"

#include <algorithm>
#include <new>
#include <pthread.h>
#include <sys/stat.h>

// One per watched directory object; shared with the temporary directory handed to a callback.
struct dir_watch {
    posix_dir* Dir;              // the directory that enabled the watch; its path is polled
    dir_notification* Callback;  // holds one reference
    int64_t MTimeSeconds;        // last modification time seen
    int64_t MTimeNanoseconds;    // -1: never polled; -2: the last status read failed
    bool Queued;                 // in the polling ring
    int32_t Uses;                // directory objects that refer to the watch
    dir_watch* Prev;
    dir_watch* Next;
};

namespace {

pthread_mutex_t NotificationMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t NotificationCondition = PTHREAD_COND_INITIALIZER;  // on the real-time clock
pthread_t NotificationThread;
bool NotificationThreadRunning = false;
bool NotificationStop = false;
dir_watch* CurrentNotification = nullptr;  // the next watch to poll; null when the ring is empty
uint32_t NotificationCount = 0;            // queued watches

// A new watch is polled last in the current cycle: it goes just before the next one to poll.
void QueueWatch(dir_watch* watch) {
    if (watch->Queued)
        return;
    watch->Queued = true;
    ++NotificationCount;
    if (!CurrentNotification) {
        watch->Prev = watch->Next = watch;
        CurrentNotification = watch;
        pthread_cond_signal(&NotificationCondition);
        return;
    }
    watch->Next = CurrentNotification;
    watch->Prev = CurrentNotification->Prev;
    watch->Prev->Next = watch;
    CurrentNotification->Prev = watch;
}

void UnqueueWatch(dir_watch* watch) {
    watch->Queued = false;
    --NotificationCount;
    if (watch->Next == watch) {
        CurrentNotification = nullptr;
    } else {
        watch->Prev->Next = watch->Next;
        watch->Next->Prev = watch->Prev;
        if (CurrentNotification == watch)
            CurrentNotification = watch->Next;
    }
    watch->Prev = watch->Next = nullptr;
}

// Stops and joins the thread at process exit; every watch should be gone by then.
void StopNotificationThread() {
    pthread_mutex_lock(&NotificationMutex);
    if (!NotificationThreadRunning) {
        pthread_mutex_unlock(&NotificationMutex);
        return;
    }
    COMMON_ASSERT(CurrentNotification == 0);
    COMMON_ASSERT(NotificationCount == 0);
    const pthread_t thread = NotificationThread;
    NotificationStop = true;
    NotificationThreadRunning = false;
    pthread_cond_signal(&NotificationCondition);
    pthread_mutex_unlock(&NotificationMutex);
    const int res = pthread_join(thread, nullptr);
    COMMON_ASSERT(!res);
}

struct NotificationThreadStopper {
    ~NotificationThreadStopper() { StopNotificationThread(); }
} Stopper;

}  // namespace

void posix_dir::EnableNotification(dir_notification* callback) {
    pthread_mutex_lock(&NotificationMutex);
    if (callback) {
        if (Watch) {
            Watch->Callback->Release();
        } else {
            if (!NotificationThreadRunning) {
                if (pthread_create(&NotificationThread, nullptr, NotificationThreadMain,
                                   nullptr) != 0) {
                    pthread_mutex_unlock(&NotificationMutex);
                    LastError = MakeFileError(FileError::OpenFailed,
                                              FileTag(COMMON_LINE_TAG, "EnableNotification"));
                    return;
                }
                NotificationThreadRunning = true;
            }
            Watch = new dir_watch{this, nullptr, 0, -1, false, 1, nullptr, nullptr};
        }
        callback->AddRef();
        Watch->Callback = callback;
        QueueWatch(Watch);
    } else if (Watch) {
        if (--Watch->Uses == 0) {
            if (Watch->Queued)
                UnqueueWatch(Watch);
            Watch->Callback->Release();
            delete Watch;
        }
        Watch = nullptr;
    }
    pthread_mutex_unlock(&NotificationMutex);
    LastError = Common::Error();
}

void posix_dir::ResumeNotification() {
    pthread_mutex_lock(&NotificationMutex);
    if (Watch)
        QueueWatch(Watch);
    pthread_mutex_unlock(&NotificationMutex);
}

void* posix_dir::NotificationThreadMain(void*) {
    pthread_mutex_lock(&NotificationMutex);
    while (!NotificationStop) {
        dir_watch* watch = CurrentNotification;
        if (!watch) {
            pthread_cond_wait(&NotificationCondition, &NotificationMutex);
            continue;
        }
        CurrentNotification = watch->Next;

        struct stat status;
        int64_t seconds = 0;
        int64_t nanoseconds = -2;
        if (::stat(watch->Dir->Path.c_str(), &status) == 0) {
            seconds = status.st_mtim.tv_sec;
            nanoseconds = status.st_mtim.tv_nsec;
        }
        if (seconds != watch->MTimeSeconds || nanoseconds != watch->MTimeNanoseconds) {
            const bool firstPoll = watch->MTimeSeconds == 0 && watch->MTimeNanoseconds == -1;
            watch->MTimeSeconds = seconds;
            watch->MTimeNanoseconds = nanoseconds;
            if (!firstPoll) {
                if (watch->Queued)
                    UnqueueWatch(watch);
                // The temporary directory holds a use, so the watch outlives its owner until the
                // callback has returned; the thread drops that use before it polls again.
                auto* changed = new posix_dir(watch->Dir->Path);
                changed->Watch = watch;
                ++watch->Uses;
                dir_notification* callback = watch->Callback;
                callback->AddRef();
                pthread_mutex_unlock(&NotificationMutex);
                callback->OnChange(changed);
                callback->Release();
                delete changed;
                pthread_mutex_lock(&NotificationMutex);
                if (NotificationStop)
                    break;
                if (!CurrentNotification)
                    continue;
            }
        }

        // With n queued watches each is polled about once a second while n <= 10.
        const uint32_t count = std::max<uint32_t>(NotificationCount, 1);
        const int64_t deadline = GetCurrentTimeMs() + std::max<uint32_t>(100, 1000 / count);
        timespec until;
        until.tv_sec = static_cast<time_t>(deadline / 1000);
        until.tv_nsec = static_cast<long>(deadline % 1000) * 1000000;
        pthread_cond_timedwait(&NotificationCondition, &NotificationMutex, &until);
    }
    pthread_mutex_unlock(&NotificationMutex);
    return nullptr;
}
