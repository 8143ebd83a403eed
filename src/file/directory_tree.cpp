// Directory-tree creation through the directory interface alone (self iterator, "..", and
// CreateDir(".")), and the IOCTL request helpers.
#include "file/directory_tree.h"

#include "file/file_errors.h"

#include <deque>
#include <memory>

namespace {

// Whether the error or one of its causes says that the entry exists already.
bool AlreadyExists(const Common::Error& error) {
    for (Common::Error e = error; !e.IsSuccess(); e = e.GetSubError()) {
        if (e.GetCode() == FileError::AlreadyExists)
            return true;
    }
    return false;
}

bool Created(const Common::Error& error) { return error.IsSuccess() || AlreadyExists(error); }

Common::Error CreateSelf(rio_dir& dir, const access_rights* access) {
    dir.CreateDir(u".", access);
    return dir.TakeLastError();
}

}  // namespace

Common::Error CreateDirectoryTree(rio_dir* directory, const access_rights* access) {
    {
        std::unique_ptr<i_dir::iterator> self(directory->GetSelfIterator());
        if (self) {
            directory->TakeLastError();
            return Common::Error();
        }
    }
    std::unique_ptr<rio_dir> parent(directory->OpenDir(u".."));
    Common::Error err = CreateSelf(*directory, access);
    if (Created(err))
        return Common::Error();

    // Climb until an ancestor exists or can be created; the list holds the directories still to
    // create, highest first. The given directory is the caller's and is never deleted here.
    std::deque<rio_dir*> pending{directory};
    std::unique_ptr<rio_dir> candidate = std::move(parent);
    std::unique_ptr<rio_dir> anchor;
    while (candidate) {
        // The parent of the root is the root itself: nothing further up to create.
        if (candidate->Compare(pending.front()) != 1)
            break;
        const char16_t* full = candidate->GetFullPath();
        if (!full || !*full)
            break;
        err = CreateSelf(*candidate, access);
        if (Created(err)) {
            anchor = std::move(candidate);
            break;
        }
        std::unique_ptr<rio_dir> next(candidate->OpenDir(u".."));
        candidate->TakeLastError();
        pending.push_front(candidate.release());
        candidate = std::move(next);
    }
    candidate.reset();

    if (anchor) {
        for (rio_dir* dir : pending) {
            err = CreateSelf(*dir, access);
            if (!Created(err))
                break;
        }
    }
    for (rio_dir* dir : pending) {
        if (dir != directory)
            delete dir;
    }
    return AlreadyExists(err) ? Common::Error() : err;
}

Common::Error IoctlQueryGUFL(i_dir* directory, const char16_t* name, uint32_t* value) {
    std::unique_ptr<si_file> file(directory->OpenI(name, true));
    if (!file || directory->Bad())
        return directory->TakeLastError();
    ioctl_gufl_request request{IoctlGUFL, 0};
    file->IOCTL(reinterpret_cast<ioctl_request*>(&request));
    *value = request.Value;
    return file->TakeLastError();
}

Common::Error IoctlQueryGMFN(o_dir* directory, const char16_t* name, uint32_t* value) {
    ioctl_gmfn_request request{IoctlGMFN, name, 0};
    directory->IOCTL(reinterpret_cast<ioctl_request*>(&request));
    *value = request.Value;
    return directory->TakeLastError();
}

Common::Error IoctlSetSMFN(o_dir* directory, const char16_t* name, uint32_t value) {
    ioctl_smfn_request request{IoctlSMFN, name, value};
    directory->IOCTL(reinterpret_cast<ioctl_request*>(&request));
    return directory->TakeLastError();
}

Common::Error IoctlSetSMUF(file_object* file, uint32_t value) {
    ioctl_smuf_request request{IoctlSMUF, value};
    file->IOCTL(reinterpret_cast<ioctl_request*>(&request));
    return file->TakeLastError();
}
