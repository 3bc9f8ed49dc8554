// SPDX-License-Identifier: Apache-2.0
// A first .NET program with Tavor32.cs: open the reader, beep, and read the
// AT88RF256-12 tag in the field: its ROM page and its data pages.
//
// Usage: ReadTag.exe [PORT]     PORT: COM1 (the default) to COM4, or a device
//                               path such as /dev/ttyUSB0
//
// Build with the declarations beside it:
//     csc ReadTag.cs Tavor32.cs          (Windows; tavor32.dll beside the program)
//     mcs ReadTag.cs Tavor32.cs          (Mono; libtavor32.so on the loader's path)
using System;
using System.Linq;
using Tavor32;

static class ReadTag
{
    static string Hex(byte[] bytes) { return string.Join(" ", bytes.Select(b => b.ToString("X2"))); }

    static int Main(string[] args)
    {
        string port = args.Length > 0 ? args[0] : "COM1";
        try
        {
            using (var reader = Reader.Open(port))
            {
                reader.Beep(1);
                Console.WriteLine("rom     " + Hex(reader.RomRead()));
                byte[] data = reader.DataRead(0, 28);
                for (int page = 0; page < 7; ++page)
                    Console.WriteLine("page " + page + "  " + Hex(data.Skip(page * 4).Take(4).ToArray()));
            }
            return 0;
        }
        catch (Tavor32Exception error) when (error.Code == Result.Refused)
        {
            Console.Error.WriteLine("ReadTag: no tag in the field (" + error.Message + ")");
        }
        catch (Tavor32Exception error)
        {
            Console.Error.WriteLine("ReadTag: " + port + ": " + error.Message);
        }
        return 1;
    }
}
