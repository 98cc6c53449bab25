// Stands in for schtasks.exe where Wine has no Task Scheduler that takes a
// task's XML: it keeps each command line it is given, one argument a line,
// and a copy of the XML file named after /xml, in the current folder, so
// that a test reads what was asked; and it succeeds, printing nothing.

#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    std::ofstream calls("schtasks-calls.txt", std::ios::binary | std::ios::app);
    for (int i = 1; i < argc; ++i) {
        calls << argv[i] << '\n';
    }
    calls << "--\n";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string{argv[i]} == "/xml") {
            std::ifstream xml(argv[i + 1], std::ios::binary);
            std::ofstream copy("schtasks-task.xml", std::ios::binary | std::ios::trunc);
            copy << xml.rdbuf();
        }
    }
    return 0;
}
