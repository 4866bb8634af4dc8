// SPDX-License-Identifier: MIT
#include "engine/import/MappedFile.h"

#include "engine/import/ImportError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

// The descriptor is needed only to stat and map the file. The mapping keeps the file readable
// after the descriptor is closed, and the shared_ptr's last owner unmaps it.
Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ImportError::unreadable(path.string(), std::strerror(errno));
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // When fstat fails, info stays zeroed, S_ISDIR is false, and errno gives the reason. The
        // reason is taken before close can change errno.
        const std::string reason = S_ISDIR(info.st_mode) ? "it is a folder" : std::strerror(errno);
        ::close(fd);
        return ImportError::unreadable(path.string(), reason);
    }
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->path_ = path;
    file->size_ = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of zero, so an empty file is left unmapped, with a null data() and a
    // size() of 0.
    if (file->size_ > 0) {
        void *mapping = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            file->size_ = 0;
            return ImportError::unreadable(path.string(), std::strerror(error));
        }
        file->data_ = static_cast<const uint8_t *>(mapping);
    }
    ::close(fd);
    return std::shared_ptr<const MappedFile>(std::move(file));
}

MappedFile::~MappedFile()
{
    // data_ is set only after a successful mmap, so an empty or failed file unmaps nothing.
    if (data_ != nullptr)
        ::munmap(const_cast<uint8_t *>(data_), size_);
}

} // namespace korvane
