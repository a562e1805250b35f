/*
 * Captures the logging engine's standard output for a chosen set of categories and parses its
 * lines. The constructor saves the current category levels, flushes, starts a StdoutCapture and
 * only then installs the new levels. Stop reverses this once, and Messages and Contains call it
 * before reading the output.
 */
#include "LogCapture.h"

#include <algorithm>

namespace Kovalen::Test
{

LogCapture::LogCapture(std::initializer_list<std::pair<const char*, ELogLevel>> categories)
{
    CLog& log = *CLog::getInstance();
    mPreviousCategories = log.GetCategoryLevels();
    CLog::CategoryTable table;
    for (const auto& [category, level] : categories)
        table[category] = level;
    // Lines already logged belong to whoever logged them, not to this capture.
    log.FlushNow();
    mCapture = std::make_unique<StdoutCapture>();
    log.SetCategoryLevels(std::move(table));
}

LogCapture::~LogCapture()
{
    Stop();
}

const std::string& LogCapture::Stop()
{
    // Later calls, including the destructor's, only return the saved output.
    if (!mStopped)
    {
        CLog& log = *CLog::getInstance();
        // Flushing before the capture ends moves lines still buffered in the engine into the
        // output.
        log.FlushNow();
        mOutput = mCapture->Stop();
        log.SetCategoryLevels(mPreviousCategories);
        mStopped = true;
    }
    return mOutput;
}

std::vector<std::string> LogCapture::Messages(const std::string& category)
{
    Stop();
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(mOutput))
    {
        if (line.rfind("[LOG] ", 0) != 0)
            continue;
        // [LOG] time | thread | category | level | message
        std::size_t pos = 0;
        std::vector<std::size_t> separators;
        // Only the first four separators are located, so a message that itself contains " | "
        // stays whole.
        while (separators.size() < 4 && (pos = line.find(" | ", pos)) != std::string::npos)
        {
            separators.push_back(pos);
            pos += 3;
        }
        if (separators.size() < 4)
            continue;
        std::string lineCategory = line.substr(separators[1] + 3, separators[2] - separators[1] - 3);
        // Category names are padded with spaces; trimming makes "Net  " compare equal to "Net".
        lineCategory.erase(lineCategory.find_last_not_of(' ') + 1);
        // An empty category accepts every line.
        if (!category.empty() && lineCategory != category)
            continue;
        messages.push_back(line.substr(separators[3] + 3));
    }
    return messages;
}

bool LogCapture::Contains(const std::string& text, const std::string& category)
{
    const std::vector<std::string> messages = Messages(category);
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

bool AnyStartsWith(const std::vector<std::string>& messages, const std::string& prefix)
{
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // "a\nb" gives {"a", "b"}, "a\n" gives {"a"}, and an empty text gives no lines.
    while (start < text.size())
    {
        const auto end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace Kovalen::Test
