# Loader functions for stopping a call: one never returns, one gives a number.


def spin(path):
    while True:
        pass


def number(path):
    return 3
