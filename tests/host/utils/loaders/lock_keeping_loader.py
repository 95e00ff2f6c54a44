# A loader function that keeps Python's lock inside one C call for as long as
# its caller wants: hold writes more than a pipe holds, in one call through
# ctypes.PyDLL (which does not let the lock go), into the pipe whose writing
# end the file at the path names, and returns once the reader has taken it all. The first
# bytes the reader sees say the call, and the lock, are under way.
import ctypes

SIZE = 1 << 20


def hold(path):
    with open(path) as named:
        pipe = int(named.read())
    written = ctypes.PyDLL(None).write(pipe, ctypes.create_string_buffer(SIZE), SIZE)
    return {"from": "hold", "written": written}
