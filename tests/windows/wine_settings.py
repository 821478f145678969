#!/usr/bin/env python3
"""Prints the registry settings of the window tests' Wine prefix as a .reg file
(UTF-16, as regedit reads it): every program opens in a 1024x768 virtual desktop
where Wine draws the title bars, and the Chinese faces the program and the system
dialogs ask for are drawn with WenQuanYi Micro Hei."""
import sys

CJK_FACE = "WenQuanYi Micro Hei"
CJK_FILE = "wqy-microhei.ttc"
REPLACED_FACES = ["宋体", "SimSun", "新宋体", "NSimSun", "黑体", "SimHei", "微软雅黑",
                  "Microsoft YaHei"]
# Captions, message boxes and dialogs draw with these; they fall back to the CJK face.
LINKED_FACES = ["Tahoma", "Tahoma Bold", "Microsoft Sans Serif", "MS Shell Dlg",
                "MS Shell Dlg 2"]


def multi_string(values):
    data = "".join(v + "\0" for v in values) + "\0"
    return "hex(7):" + ",".join(f"{b:02x}" for b in data.encode("utf-16-le"))


def main():
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[HKEY_CURRENT_USER\Software\Wine\Explorer]", '"Desktop"="Default"', "",
             r"[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]", '"Default"="1024x768"', "",
             r"[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]"]
    lines += [f'"{face}"="{CJK_FACE}"' for face in REPLACED_FACES]
    lines += ["", r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]"]
    lines += [f'"{face}"={multi_string([CJK_FILE + "," + CJK_FACE])}' for face in LINKED_FACES]
    text = "\r\n".join(lines) + "\r\n"
    sys.stdout.buffer.write(b"\xff\xfe" + text.encode("utf-16-le"))


if __name__ == "__main__":
    main()
