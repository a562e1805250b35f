/*
 * Makes and inspects the zchunk form of a disk image through libzck. Write streams the image into
 * a writing context in 64 KiB blocks. It then opens the new file with a fresh reading context,
 * takes its header facts, and expands it block by block against a second read of the image. Last
 * it checks the data digest. Read opens a reading context on an existing file and returns the same
 * facts. Each call owns its contexts and descriptors, which unique_ptr and FileDescriptor release
 * even when a ReleaseError is thrown midway.
 */
#include "ChunkedImage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// zck.h declares C functions without saying so to a C++ compiler.
extern "C"
{
#include <zck.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "FileDescriptor.h"
#include "Interruption.h"
#include "ReleaseError.h"

namespace fs = boost::filesystem;

namespace Kovalen::Release
{

namespace
{

// 65536 bytes: the size of each read from the image and of each block compared on readback.
constexpr std::size_t kBufferSize = 1 << 16;

std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

struct ContextFreer
{
    // zck_free takes a pointer to the pointer, so the deleter hands it the address of its own
    // parameter.
    void operator()(zckCtx* context) const { zck_free(&context); }
};
using Context = std::unique_ptr<zckCtx, ContextFreer>;

Context NewContext()
{
    // libzck prints its errors itself unless told not to; ours are one line, made from zck_get_error.
    static std::once_flag quiet;
    // call_once sets the process-wide log level just once, even when several threads create
    // contexts together.
    std::call_once(quiet, [] { zck_set_log_level(ZCK_LOG_NONE); });
    Context context(zck_create());
    // A null result from zck_create is reported as memory exhaustion.
    if (!context)
        throw ReleaseError("out of memory");
    return context;
}

[[noreturn]] void Fail(zckCtx* context, const std::string& what)
{
    // libzck's reason is used only when the context exists and reports an error; otherwise the
    // message is what alone.
    const char* reason = context != nullptr && zck_is_error(context) != 0 ? zck_get_error(context) : nullptr;
    std::string line = what;
    if (reason != nullptr && *reason != '\0')
    {
        line += ": ";
        line += reason;
        // A reason may end in newlines or spaces; they are trimmed so the thrown message is one
        // line.
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
    }
    throw ReleaseError(line);
}

/** Reads up to size bytes, fewer only at the end of the file. */
std::size_t ReadFully(int fd, char* data, std::size_t size, const fs::path& path)
{
    std::size_t done = 0;
    while (done < size)
    {
        // EINTR is retried instead of treated as failure, and a partial read just advances done
        // and loops.
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ReleaseError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
        // Zero means end of file: the loop stops with what it has, which is 0 when the file was
        // already at its end.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

ChunkedImage::Facts FactsOf(zckCtx* context, const fs::path& chunked)
{
    // Only SHA-256 is accepted because the facts report this digest as headerSha256.
    if (zck_get_full_hash_type(context) != ZCK_HASH_SHA256)
        throw ReleaseError(Quoted(chunked) + " does not use SHA-256 for its header digest");
    const ssize_t headerSize = zck_get_header_length(context);
    const ssize_t size = zck_get_length(context);
    const ssize_t chunks = zck_get_chunk_count(context);
    // The digest is released with std::free after being copied into facts; unique_ptr also frees
    // it on the throw path.
    std::unique_ptr<char, decltype(&std::free)> digest(zck_get_header_digest(context), &std::free);
    // A positive header length, a total no shorter than the header, a non-negative chunk count and
    // a digest are all required; any failure carries libzck's reason when it has one.
    if (headerSize <= 0 || size < headerSize || chunks < 0 || !digest)
        Fail(context, "cannot read the header of " + Quoted(chunked));
    ChunkedImage::Facts facts;
    facts.headerSize = static_cast<std::uint64_t>(headerSize);
    facts.size = static_cast<std::uint64_t>(size);
    facts.headerSha256 = digest.get();
    // Chunk 0 is the compression dictionary's place, there (empty) whether one is used or not.
    facts.chunks = chunks > 0 ? static_cast<std::uint64_t>(chunks - 1) : 0;
    return facts;
}

void WriteChunks(const fs::path& image, const fs::path& chunked)
{
    const FileDescriptor in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0)
        throw ReleaseError("cannot read the image " + Quoted(image) + ": " + std::strerror(errno));
    // O_EXCL makes open fail when chunked already exists, so an earlier file is never overwritten.
    FileDescriptor out(::open(chunked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.Get() < 0)
        throw ReleaseError("cannot write " + Quoted(chunked) + ": " + std::strerror(errno));

    Context context = NewContext();
    // Automatic (content-defined) chunking is libzck's default; the digest type of the whole file is
    // set because it is also the type of the header digest that the document publishes.
    if (!zck_init_write(context.get(), out.Get()) ||
        !zck_set_ioption(context.get(), ZCK_HASH_FULL_TYPE, ZCK_HASH_SHA256) ||
        !zck_set_ioption(context.get(), ZCK_HASH_CHUNK_TYPE, ZCK_HASH_SHA512_128) ||
        !zck_set_ioption(context.get(), ZCK_COMP_TYPE, ZCK_COMP_ZSTD))
    {
        // Any failed setup step is reported with libzck's reason through Fail.
        Fail(context.get(), "cannot start the chunked form " + Quoted(chunked));
    }
    std::vector<char> buffer(kBufferSize);
    while (true)
    {
        // Polling before each block lets a signal stop a long compression after at most one more
        // buffer.
        Interruption::ThrowIfRequested();
        const std::size_t got = ReadFully(in.Get(), buffer.data(), buffer.size(), image);
        if (got == 0)
            break;
        // A write that libzck accepts only partly counts as a failure.
        if (zck_write(context.get(), buffer.data(), got) != static_cast<ssize_t>(got))
            Fail(context.get(), "cannot write the chunked form " + Quoted(chunked));
    }
    if (!zck_close(context.get()))
        Fail(context.get(), "cannot write the chunked form " + Quoted(chunked));
    // fsync comes before Close so the bytes are on disk before the facts are returned; a failing
    // Close is reported with errno.
    if (::fsync(out.Get()) != 0 || !out.Close())
        throw ReleaseError("cannot write " + Quoted(chunked) + ": " + std::strerror(errno));
}

} // namespace

ChunkedImage::Facts ChunkedImage::Write(const fs::path& image, const fs::path& chunked)
{
    WriteChunks(image, chunked);

    // Reading back checks what a client will do with the file: the header against its digest, every
    // chunk against its own, and the bytes it expands to against the image they must equal.
    const FileDescriptor in(::open(chunked.c_str(), O_RDONLY | O_CLOEXEC));
    // The image is opened again from its start, to compare against the expanded bytes.
    const FileDescriptor original(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0 || original.Get() < 0)
        throw ReleaseError("cannot read back the chunked form " + Quoted(chunked) + ": " +
                           std::strerror(errno));
    Context context = NewContext();
    if (!zck_init_read(context.get(), in.Get()))
        Fail(context.get(), "cannot read back the chunked form " + Quoted(chunked));
    // The facts come from reading the finished file back, not from the writing context, so they
    // describe what a client will receive.
    const Facts facts = FactsOf(context.get(), chunked);

    std::vector<char> expanded(kBufferSize);
    std::vector<char> expected(kBufferSize);
    while (true)
    {
        Interruption::ThrowIfRequested();
        std::size_t got = 0;
        // expanded is filled completely unless libzck reaches the end, so each pass compares a
        // block as full as ReadFully's block from the image.
        while (got < expanded.size())
        {
            const ssize_t part = zck_read(context.get(), expanded.data() + got, expanded.size() - got);
            if (part < 0)
                Fail(context.get(), "the chunked form " + Quoted(chunked) + " does not read back");
            if (part == 0)
                break;
            got += static_cast<std::size_t>(part);
        }
        const std::size_t want = ReadFully(original.Get(), expected.data(), expected.size(), image);
        // A length mismatch catches a form that ends too early or too late. For example, expanding
        // gives 100 bytes while the image still gives 65536: that throws.
        if (got != want || std::memcmp(expanded.data(), expected.data(), got) != 0)
            throw ReleaseError("the chunked form " + Quoted(chunked) + " does not expand to the image");
        // Both sides ended together, with zero bytes each; this is the only way out of the loop
        // without throwing.
        if (got == 0)
            break;
    }
    // Only a result of 1 passes; any other value is reported through Fail with libzck's reason.
    if (zck_validate_data_checksum(context.get()) != 1)
        Fail(context.get(), "the chunked form " + Quoted(chunked) + " fails its data digest");
    return facts;
}

ChunkedImage::Facts ChunkedImage::Read(const fs::path& chunked)
{
    const FileDescriptor in(::open(chunked.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0)
        throw ReleaseError("cannot read " + Quoted(chunked) + ": " + std::strerror(errno));
    Context context = NewContext();
    // Failing to open the file as zchunk means it is not one, and the message says so.
    if (!zck_init_read(context.get(), in.Get()))
        Fail(context.get(), Quoted(chunked) + " is not a readable chunked file");
    return FactsOf(context.get(), chunked);
}

} // namespace Kovalen::Release
