// The entry routine. RunProgram is the run-time's start and end around it:
// a failure leaving it becomes the start-up error box and exit status 1.
#include "Forms.h"
#include "System.h"
#include "uTovrin.h"

int main(int argc, char* argv[])
{
    return RunProgram(argc, argv, [] {
        Application->Initialize();
        Application->SetTitle("Pallumo - Tovrin");
        Application->CreateForm(fmTOVRIN);
        Application->Run();
    });
}
