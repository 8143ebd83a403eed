#pragma once
// Per-thread credentials callbacks: while a connector connects, the caller's credentials provider
// becomes the calling thread's password callback, so that a computer asking for a logon asks
// that provider. A true answer hands the user name and password to the computer's directory
// object as an "SPWD" request. Registration and unregistration belong on the same thread.
#include "common/string.h"
#include "file/file.h"
#include "ipc/binding/calls/access_point.h"

#include <pthread.h>

class i_dir;

namespace Binding {

using CallbackHandle = pthread_t;

// Installs the provider (not owned) as the calling thread's password callback; a record the
// thread already had is replaced. The handle is the calling thread.
CallbackHandle RegisterCallbackInfo(CredentialsProvider* provider);
// Removes the thread's record and restores the callback it replaced. On another thread than
// the one that registered, an assertion is reported and the callback is not restored.
void UnregisterCallbackInfo(CallbackHandle handle);
// The password callback installed by registration.
int PasswordCallbackFunc(i_dir* computer, const Common::String& user);

}  // namespace Binding
