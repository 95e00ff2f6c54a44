# A loader function that cannot be stopped, and one that ends it: stubborn
# catches every exception until the file "<path>.release" appears, then
# notes in "<path>.ended" that it ends; release makes that file, waits for
# stubborn's end and a moment after it.
import os
import time


def stubborn(path):
    while True:
        try:
            while not os.path.exists(path + ".release"):
                time.sleep(0.01)
            break
        except BaseException:
            pass
    with open(path + ".ended", "w") as ended:
        ended.write("ended\n")
    return {"from": "stubborn"}


def release(path):
    open(path + ".release", "w").close()
    while not os.path.exists(path + ".ended"):
        time.sleep(0.01)
    time.sleep(0.5)
    return {"from": "release"}
