/* The start of a console program linked the Visual C++ way without Visual
 * C++'s own start-up code, which is not at hand here: the C runtime is the
 * system's ucrtbase.dll, through an import library. It gets the arguments
 * from the runtime, runs main and exits with its status. Link with
 * /entry:OlunEntry. */
int main(int argc, char** argv);
int* __cdecl __p___argc(void);
char*** __cdecl __p___argv(void);
int __cdecl _configure_narrow_argv(int mode);
__declspec(noreturn) void __cdecl exit(int status);

/* The compiler refers to this symbol in any object that uses floating
 * point; Visual C++'s runtime defines it. */
int _fltused = 0x9875;

void __cdecl OlunEntry(void)
{
    _configure_narrow_argv(1); /* _crt_argv_unexpanded_arguments */
    exit(main(*__p___argc(), *__p___argv()));
}
