// tandrel-host: a console VST3 host for tests, offline renders and pictures of the editor.
//   tandrel-host info BUNDLE
//   tandrel-host render BUNDLE --out out.wav [options]
//   tandrel-host editor BUNDLE --screenshot out.png [options]
#include "Commands.h"
#include "HostSupport.h"

#include <iostream>

namespace
{
// Hands the first argument to the command of the same name in host::commands, after removing it so
// that each command sees only its own arguments. "help", "--help" and "-h" print a usage text
// built from that same table. A BadInput thrown by a command becomes one stderr line and
// exitBadInput, any other std::exception becomes a "failed" line and status 1, and a missing or
// unknown command also gives exitBadInput.
void printUsage (std::ostream& out)
{
    out << "usage: tandrel-host COMMAND BUNDLE [options]\n\ncommands:\n";
    for (const auto& command : host::commands)
    {
        out << "  " << command.name << " " << command.usage << "\n";
        // A summary may span several lines, and each is indented under its command.
        for (const auto& line : juce::StringArray::fromLines (command.summary))
            out << "      " << line << "\n";
        out << "\n";
    }
    out << "Bad input prints one line on stderr and exits with status 2.\n";
}
} // namespace

int main (int argc, char** argv)
{
    // The initialiser lives until main returns, so every command runs with JUCE's GUI side set up.
    juce::ScopedJuceInitialiser_GUI juce; // this thread becomes the message thread

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.isEmpty())
    {
        std::cerr << "tandrel-host: no command (try tandrel-host help)" << std::endl;
        return host::exitBadInput;
    }

    const auto name = args[0];
    // The command name is removed so that args holds only what follows it.
    args.remove (0);

    if (name == "help" || name == "--help" || name == "-h")
    {
        printUsage (std::cout);
        return 0;
    }

    // The first command whose name matches runs, and its return value becomes the exit status.
    for (const auto& command : host::commands)
    {
        if (name != command.name)
            continue;

        try
        {
            return command.run (args);
        }
        catch (const host::BadInput& e)
        {
            // Newlines are replaced so that bad input always gives the single stderr line the
            // usage text promises.
            std::cerr << "tandrel-host " << command.name << ": " << juce::String (e.what()).replace ("\n", " ") << std::endl;
            return host::exitBadInput;
        }
        catch (const std::exception& e)
        {
            std::cerr << "tandrel-host " << command.name << ": failed: " << e.what() << std::endl;
            return 1;
        }
    }

    std::cerr << "tandrel-host: unknown command '" << name << "' (try tandrel-host help)" << std::endl;
    return host::exitBadInput;
}
