/*
 * Builds one release and publishes it into the output folder. First it checks the tools, the files
 * folder and the key, and works out every published path. Then, inside a temporary work folder
 * under the output folder, it builds the package, its minisign signature, the SquashFS image, the
 * chunked form when asked, and the resources document. Transaction records each folder it creates
 * and each file it places, so its destructor can undo a run that throws or is interrupted; Commit
 * turns the undo off and removes only the work folder. Publishing comes last: folders first, then
 * the chunked form and the image through no-replace moves, and finally the document by rename.
 */
#include "ReleaseMaker.h"

#include <boost/filesystem/operations.hpp>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "Check.h"
#include "ChildProcess.h"
#include "ChunkedImage.h"
#include "Interruption.h"
#include "ReleaseDocument.h"
#include "ReleaseError.h"
#include "ReleaseRules.h"

namespace fs = boost::filesystem;
using Kovalen::UpdateManager::ChildProcess;

namespace Kovalen::Release
{

namespace
{

// Template for mkdtemp, which replaces the six X with a unique suffix; the work folder is made
// inside the output folder, next to where its files are finally moved.
constexpr const char* kTemporaryPattern = ".updater-release-XXXXXX";

// Wraps the path in double quotes for error messages; characters inside it are not escaped.
std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// Returns the last line of a child's log that holds something other than spaces, tabs and carriage
// returns, after stripping leading minisign password prompts; e.g. a line "Password: X" yields
// "X". It returns empty when the file cannot be opened or holds only blank lines.
std::string LastLine(const fs::path& file)
{
    std::ifstream in(file.string());
    std::string line;
    std::string last;
    while (std::getline(in, line))
    {
        // minisign's password prompts end without a line break, so a message may follow them.
        for (const char* prompt : {"Password (one more time): ", "Password: "})
        {
            // The while strips a prompt repeated at the start of one line, e.g. "Password:
            // Password: X" becomes "X".
            while (line.compare(0, std::strlen(prompt), prompt) == 0)
                line.erase(0, std::strlen(prompt));
        }
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            last = line;
    }
    return last;
}

// Only checks that the fixed path is executable by this process; the package name appears in the
// message as the one to install.
void CheckTool(const char* tool, const char* package)
{
    if (::access(tool, X_OK) != 0)
        throw ReleaseError(std::string(tool) + " is not installed (apt-get install " + package + ")");
}

// Refuses a missing, non-folder, unreadable or empty files folder and returns its canonical path,
// which Make compares element by element with the key and output paths. With an error code, status
// reports a missing folder as a non-existing status instead of throwing.
fs::path CheckFilesFolder(const fs::path& folder)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (!fs::exists(status))
        throw ReleaseError("the files folder " + Quoted(folder) + " does not exist");
    if (!fs::is_directory(status))
        throw ReleaseError("the files folder " + Quoted(folder) + " is not a folder");
    const fs::directory_iterator first(folder, error);
    if (error)
        throw ReleaseError("cannot read the files folder " + Quoted(folder) + ": " + error.message());
    // A default-constructed iterator is the end, so equality means the folder has no entries and
    // the package would be empty.
    if (first == fs::directory_iterator())
        throw ReleaseError("the files folder " + Quoted(folder) + " is empty");
    fs::path canonical = fs::canonical(folder, error);
    if (error)
        throw ReleaseError("cannot resolve the files folder " + Quoted(folder) + ": " + error.message());
    return canonical;
}

// Opens the key only to prove it is readable before minisign runs, so an unreadable key gets its
// own message; the descriptor is closed at once.
void CheckSecretKey(const fs::path& key)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(key, error);
    if (!fs::exists(status))
        throw ReleaseError("the secret key " + Quoted(key) + " does not exist");
    if (!fs::is_regular_file(status))
        throw ReleaseError("the secret key " + Quoted(key) + " is not a file");
    const int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ReleaseError("cannot read the secret key " + Quoted(key) + ": " + std::strerror(errno));
    ::close(fd);
}

// True when each element of outer is the matching leading element of inner, so equal paths count
// as within. Only the text is compared, so both paths must be resolved first; e.g. /a/b is within
// /a, but /ab is not, because whole elements are compared, not characters.
bool IsWithin(const fs::path& inner, const fs::path& outer)
{
    auto it = inner.begin();
    for (const fs::path& part : outer)
    {
        if (it == inner.end() || *it != part)
            return false;
        ++it;
    }
    return true;
}

// chmod sets the exact mode whatever the process umask is, which mkdir and file creation would
// otherwise apply; this gives 0755 folders and 0644 files.
void SetMode(const fs::path& path, mode_t mode)
{
    if (::chmod(path.c_str(), mode) != 0)
        throw ReleaseError("cannot set the permissions of " + Quoted(path) + ": " + std::strerror(errno));
}

// Flushes the file to disk before it is moved into place, so a crash just after publishing cannot
// leave a named but incomplete file. errno is saved before close, which may change it.
void SyncFile(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        throw ReleaseError("cannot write " + Quoted(path) + ": " + std::strerror(savedErrno));
}

/** What a run has put into the output folder so far; removed again unless Commit is called. */
class Transaction
{
public:
    explicit Transaction(fs::path out) : mOut(std::move(out)) {}

    // Undoes in this order: placed files, then the work folder, then created folders newest first,
    // because each created folder is the parent of the ones made after it.
    ~Transaction()
    {
        if (mCommitted)
            return;
        boost::system::error_code ignored;
        for (const fs::path& placed : mPlaced)
            fs::remove(placed, ignored);
        if (!mWork.empty())
            fs::remove_all(mWork, ignored);
        for (auto it = mCreatedFolders.rbegin(); it != mCreatedFolders.rend(); ++it)
            ::rmdir(it->c_str()); // only when still empty: someone else may have put files there
    }

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    /** Creates folder and its missing parents (mode 0755), remembering each one made. */
    void CreateFolders(const fs::path& folder)
    {
        std::vector<fs::path> missing;
        boost::system::error_code error;
        // Walks up from folder and collects each level that does not exist. symlink_status makes a
        // dangling link count as existing, so nothing is created over it. E.g.
        // out/api/resources/soft/SKU/mac with only out present gives five levels, which are then
        // made top down.
        for (fs::path level = folder; !level.empty() && !fs::exists(fs::symlink_status(level, error));
             level = level.parent_path())
            missing.push_back(level);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        {
            if (::mkdir(it->c_str(), 0755) != 0)
                throw ReleaseError("cannot create the folder " + Quoted(*it) + ": " + std::strerror(errno));
            // A level is recorded only once mkdir has succeeded, so the destructor removes exactly
            // the folders this run made, including those made before a later mkdir failed.
            mCreatedFolders.push_back(*it);
            SetMode(*it, 0755);
        }
        // Catches a folder that already existed but is a file or a link to something that is not a
        // folder.
        if (!fs::is_directory(folder, error))
            throw ReleaseError(Quoted(folder) + " is not a folder");
    }

    /** Makes the private work folder inside the output folder. */
    const fs::path& MakeWorkFolder()
    {
        std::string pattern = (mOut / kTemporaryPattern).string();
        // mkdtemp rewrites the X in the buffer in place and creates the folder with mode 0700, so
        // pattern then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw ReleaseError("cannot write into the output folder " + Quoted(mOut) + ": " +
                               std::strerror(errno));
        mWork = pattern;
        return mWork;
    }

    /** Moves a published file into place, refusing to replace one that is there already. */
    void Place(const fs::path& from, const fs::path& to, const std::string& release)
    {
        // RENAME_NOREPLACE makes the move fail with EEXIST instead of overwriting, in one step, so
        // a file that appeared after Make's early check is still never replaced. After the link
        // fallback the source stays in the work folder, which Commit or the destructor removes.
        int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        {
            // A file system without the no-replace move: a hard link refuses an existing name too.
            result = ::link(from.c_str(), to.c_str());
        }
        if (result != 0)
        {
            if (errno == EEXIST)
                throw ReleaseError("the release " + release + " already exists: " + Quoted(to));
            throw ReleaseError("cannot move " + Quoted(from.filename()) + " to " + Quoted(to) + ": " +
                               std::strerror(errno));
        }
        // Recorded only after success, so the destructor never removes a file that this run did
        // not place.
        mPlaced.push_back(to);
    }

    // After this the destructor does nothing; only the work folder, with its logs and any sources
    // the link fallback left, is removed.
    void Commit()
    {
        mCommitted = true;
        boost::system::error_code ignored;
        fs::remove_all(mWork, ignored);
    }

private:
    fs::path mOut;
    fs::path mWork;
    std::vector<fs::path> mPlaced;
    std::vector<fs::path> mCreatedFolders;
    bool mCommitted = false;
};

// comment: minisign's trusted comment, which the global signature covers; the install helper
// reads the package's SKU, version and exact size from it before it copies a byte.
void Sign(const fs::path& key, const fs::path& package, const fs::path& signature, const std::string& comment,
          const fs::path& work)
{
    // The log is written only when standard input is not a terminal; the failure reason is read
    // from it only in that case, because otherwise the maker has already seen minisign's messages.
    const fs::path log = work / "minisign.log";
    ChildProcess::Streams streams;
    streams.output = "/dev/null";
    // A maker at a terminal sees minisign's password prompt; a build job gets one line of error.
    if (::isatty(STDIN_FILENO) == 0)
        streams.error = log.string();
    // -S signs, -s names the secret key, -m the file to sign, -x where the signature goes, and -t
    // gives the trusted comment.
    const std::vector<std::string> arguments{
        ReleaseMaker::kMinisignTool, "-S", "-s",   key.string(), "-m", package.string(), "-x",
        signature.string(),          "-t", comment};
    const int status = ChildProcess::RunAndWait(arguments, streams);
    // Checked before the status, so a stop request is reported as the interruption, not as a
    // failed signature.
    Interruption::ThrowIfRequested();
    // A zero status without a signature file still counts as a failure.
    if (status != 0 || !fs::exists(signature))
    {
        const std::string reason = streams.error.empty() ? std::string() : LastLine(log);
        throw ReleaseError(
            "minisign could not sign with the secret key " + Quoted(key) +
            (reason.empty() ? " (status " + std::to_string(status >> 8) + ")" : ": " + reason));
    }
}

void MakeImage(const fs::path& folder, const fs::path& image, const fs::path& work, ImageFormat format)
{
    // mksquashfs's standard error always goes to this log, so its last line can explain a failure.
    const fs::path log = work / "mksquashfs.log";
    ChildProcess::Streams streams;
    streams.input = "/dev/null";
    streams.output = "/dev/null";
    streams.error = log.string();
    // Fixed times and owners make the same files give the same image, byte for byte.
    std::vector<std::string> arguments{ReleaseMaker::kImageTool,
                                       folder.string(),
                                       image.string(),
                                       "-noappend",
                                       "-all-root",
                                       "-no-xattrs",
                                       "-mkfs-time",
                                       "0",
                                       "-all-time",
                                       "0",
                                       "-quiet",
                                       "-no-progress"};
    if (format == ImageFormat::Chunked)
    {
        // No compression in the image: the chunked form compresses each chunk, and a compressed
        // block would turn one changed byte of the package into a block of changed bytes. Without
        // fragments, the package's bytes lie in the image in their order (only blocks of zeros are
        // left out), its tail not mixed with the signature's.
        arguments.insert(arguments.end(), {"-noI", "-noD", "-noF", "-noX", "-no-fragments"});
    }
    // The image is built from the content folder, which holds only the package and its signature.
    const int status = ChildProcess::RunAndWait(arguments, streams);
    Interruption::ThrowIfRequested();
    if (status != 0)
    {
        const std::string reason = LastLine(log);
        throw ReleaseError(
            "mksquashfs could not make the image" +
            (reason.empty() ? " (status " + std::to_string(status >> 8) + ")" : ": " + reason));
    }
}

// close flushes the stream, so testing the stream after close also catches write errors that show
// only when buffered data is written out.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw ReleaseError("cannot write " + Quoted(path));
}

} // namespace

// Both names come only from SKU and version, so running the same version again hits the existence
// checks in Make and Place.
std::string ReleaseMaker::ImageName(const ReleaseOptions& options)
{
    return options.sku + "-" + options.version + ".dmg";
}

std::string ReleaseMaker::ChunkedName(const ReleaseOptions& options)
{
    return ImageName(options) + ".zck";
}

ReleaseMaker::Result ReleaseMaker::Make(const ReleaseOptions& options)
{
    // Every check runs before anything is written, so a bad key, tool or folder leaves the output
    // folder untouched.
    CheckTool(kMinisignTool, "minisign");
    CheckTool(kImageTool, "squashfs-tools");
    const fs::path files = CheckFilesFolder(options.files);
    CheckSecretKey(options.secretKey);

    boost::system::error_code error;
    // weakly_canonical accepts an output folder that does not exist yet while still resolving its
    // existing part, so IsWithin can compare it with the canonical files folder.
    const fs::path out = fs::weakly_canonical(fs::absolute(options.out), error);
    if (error)
        throw ReleaseError("cannot resolve the output folder " + Quoted(options.out) + ": " +
                           error.message());
    // A key kept beside the product's files would be packed and published with them.
    const fs::path key = fs::canonical(options.secretKey, error);
    // A key that cannot be resolved skips this check; CheckSecretKey has already refused a missing
    // key.
    if (!error && IsWithin(key, files))
        throw ReleaseError("the secret key " + Quoted(options.secretKey) + " lies inside the files folder");
    if (fs::exists(out, error) && !fs::is_directory(out, error))
        throw ReleaseError("the output folder " + Quoted(options.out) + " is not a folder");
    // Otherwise the work folder and the published files would lie among the files being packed.
    if (IsWithin(out, files))
        throw ReleaseError("the output folder " + Quoted(options.out) + " lies inside the files folder");

    const std::string release = options.sku + " " + options.version;
    const bool chunked = options.imageFormat == ImageFormat::Chunked;
    Result result;
    // SafeName turns e.g. "My App" into "My_App.pkg".
    result.packageName = ReleaseRules::SafeName(options.name) + ".pkg";
    result.image = out / "downloads" / ImageName(options);
    result.document = out / ReleaseDocument::RelativePath(options.sku);
    result.permalink = options.baseUrl + "/downloads/" + ImageName(options);
    if (chunked)
    {
        result.chunked.path = out / "downloads" / ChunkedName(options);
        result.chunked.href = options.baseUrl + "/downloads/" + ChunkedName(options);
    }
    // An early, clear error before any work is done. A compressed release leaves chunked.path
    // empty, so that path is skipped.
    for (const fs::path& published : {result.image, result.chunked.path})
    {
        if (!published.empty() && fs::exists(fs::symlink_status(published, error)))
            throw ReleaseError("the release " + release + " already exists: " + Quoted(published));
    }

    // From here on, any exception unwinds the transaction and removes what this run created.
    Transaction transaction(out);
    // Creates the output folder itself first, so mkdtemp can make the work folder inside it.
    transaction.CreateFolders(out);
    const fs::path work = transaction.MakeWorkFolder();
    const fs::path content = work / "image";
    if (::mkdir(content.c_str(), 0755) != 0)
        throw ReleaseError("cannot write into the output folder " + Quoted(out) + ": " +
                           std::strerror(errno));
    SetMode(content, 0755);

    const fs::path package = content / result.packageName;
    const fs::path signature = content / (result.packageName + ".minisig");
    result.package = PackageWriter::Write(files, options.installTo, package);
    SetMode(package, 0644);
    Interruption::ThrowIfRequested();
    // Facts only, no time stamp: signing the same package again gives the same file, so releases
    // stay reproducible.
    const std::string comment = "sku=" + options.sku + " version=" + options.version +
                                " size=" + std::to_string(fs::file_size(package)) + " file=" + result.packageName;
    Sign(fs::absolute(options.secretKey), package, signature, comment, work);
    SetMode(signature, 0644);

    const fs::path image = work / ImageName(options);
    MakeImage(content, image, work, options.imageFormat);
    SetMode(image, 0644);
    // A zero size or an empty checksum is taken to mean the image could not be read.
    result.size = static_cast<std::uint64_t>(UpdateManager::Check::ComputeSize(image));
    result.checksum = UpdateManager::Check::ComputeChecksum(image);
    if (result.size == 0 || result.checksum.empty())
        throw ReleaseError("cannot read the image " + Quoted(image));

    // The path is built even for a compressed release, but the file is written and placed only
    // when chunked is true.
    const fs::path chunkedImage = work / ChunkedName(options);
    if (chunked)
    {
        const ChunkedImage::Facts facts = ChunkedImage::Write(image, chunkedImage);
        result.chunked.size = facts.size;
        result.chunked.headerSize = facts.headerSize;
        result.chunked.headerSha256 = facts.headerSha256;
        result.chunked.chunks = facts.chunks;
        SetMode(chunkedImage, 0644);
    }

    const fs::path document = work / "latest";
    // Json gets the chunked facts only for a chunked release, so a compressed release's document
    // has no "chunked" object.
    WriteText(document, ReleaseDocument::Json(options, result.permalink, result.size, result.checksum,
                                              chunked ? &result.chunked : nullptr));
    SetMode(document, 0644);
    // Synced before any move, so the published names point at data already on disk.
    SyncFile(image);
    SyncFile(document);
    Interruption::ThrowIfRequested();

    // The images go first: the document must never point at a file that is not there yet.
    transaction.CreateFolders(result.image.parent_path());
    transaction.CreateFolders(result.document.parent_path());
    if (chunked)
        transaction.Place(chunkedImage, result.chunked.path, release);
    transaction.Place(image, result.image, release);
    // The document goes in by plain rename, not Place, because it names the latest release and
    // must replace the previous one's document. rename swaps the name in one step, so a reader
    // sees either the old document or the new one.
    if (::rename(document.c_str(), result.document.c_str()) != 0)
        throw ReleaseError("cannot move the document to " + Quoted(result.document) + ": " +
                           std::strerror(errno));
    transaction.Commit();
    return result;
}

} // namespace Kovalen::Release
