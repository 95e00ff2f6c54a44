def broken(path:
    return None
