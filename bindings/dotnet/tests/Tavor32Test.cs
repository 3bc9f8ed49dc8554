// SPDX-License-Identifier: Apache-2.0
// The .NET declarations and Reader of Tavor32.cs against tavor-sim, under
// Mono: the results and the bytes of every family of commands, the errors,
// cancel from another thread, threads taking turns, what the trace and
// progress delegates may do, and finding the reader (only ptys of the test's
// own are probed).
//
//   mcs -out:Tavor32Test.exe Tavor32.cs tests/Tavor32Test.cs
//   LD_LIBRARY_PATH=<folder of libtavor32.so> mono Tavor32Test.exe <tavor-sim> <tavor>
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Tavor32;

static class Tavor32Test
{
    static string simProgram;
    static string tavorProgram;
    static string work;
    static int checks;
    static int failures;

    static readonly byte[] TiData = { 0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40 };
    static readonly byte[] TiBlock = TiData.Concat(Crc16Kermit(TiData)).ToArray();

    static readonly string InitialState = string.Join("\n", new[] {
        "reader-version 54 56 33 2E 32",
        "at88-page 2 AA BB CC DD",
        "at88-password 10 20 30 40",
        "ti-block " + Hex(TiBlock),
        "em4100-code 12 34 56 78",
        "block 2 B0 B1 B2 B3",
        "eeprom 01 02 5A",
        "",
    });

    static int Main(string[] args)
    {
        if (args.Length != 2)
        {
            Console.Error.WriteLine("usage: Tavor32Test.exe TAVOR-SIM TAVOR");
            return 2;
        }
        simProgram = args[0];
        tavorProgram = args[1];
        work = Path.Combine(Path.GetTempPath(), "tavor32-dotnet-" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(work);
        // The legacy port names lead nowhere: no test reaches a real serial device.
        for (int port = 1; port <= 4; ++port)
            Environment.SetEnvironmentVariable("TAVOR32_COM" + port, "/nonexistent/tavor32/COM" + port);
        try
        {
            Family("texts", Texts);
            Family("opening", Opening);
            Family("reader services", ReaderServices);
            Family("AT88RF256-12 tags", At88Tags);
            Family("arguments", Arguments);
            Family("card image", CardImage);
            Family("TI transponders", TiTransponders);
            Family("EM4100 and blocks", Em4100AndBlocks);
            Family("magnetic-stripe module", Magstripe);
            Family("cancel from another thread", CancelFromAnotherThread);
            Family("threads take turns", ThreadsTakeTurns);
            Family("a waiter that is interrupted", InterruptedWaiter);
            Family("calls from the reader's own delegates", CallsFromDelegates);
            Family("exceptions thrown by delegates", DelegateExceptions);
            Family("device gone", DeviceGone);
            Family("probing a port", Probing);
            Family("port records", PortRecords);
        }
        finally
        {
            Directory.Delete(work, true);
        }
        Console.WriteLine(failures == 0 ? "ok: " + checks + " checks" : failures + " of " + checks + " checks failed");
        return failures == 0 ? 0 : 1;
    }

    // ---- the families -----------------------------------------------------

    static void Texts()
    {
        Check(Native.VersionString() == "1.2.0", "version string");
        Check(Native.tavor32_version() == 0x010200, "version number");
        foreach (Result result in Enum.GetValues(typeof(Result)))
            Check(Native.StrError((short)result) != "unknown result", "text of " + result);
        Check(Native.StrError(-99) == "unknown result", "text of an unknown result");
        var refused = new Tavor32Exception((short)Result.Refused, 0x87);
        Check(refused.Message.Contains(Native.StrError(-14)) && refused.Message.Contains("0x87"), "message: " + refused.Message);
    }

    static void Opening()
    {
        using (var sim = new Sim())
        {
            Fails(() => Reader.Open("/nonexistent/tavor32/ttyUSB0"), Result.OpenFailed, "a missing device");
            Fails(() => Reader.Open(""), Result.OpenFailed, "an empty name");
            Fails(() => Reader.Open(sim.Path, 4800), Result.OutOfRange, "another speed");
            // A NUL would cut the name short, here to the simulator's own path.
            Fails(() => Reader.Open(sim.Path + "\0.backup"), Result.OpenFailed, "a name holding a NUL");
            var missing = Fails(() => Reader.Open("/nonexistent/tavor32/ttyUSB1"), Result.OpenFailed, "a missing device") as OpenFailedException;
            Check(missing != null && missing.Reason == OpenReason.Missing && missing.OsError == 2 &&
                  missing.Why.Contains("/nonexistent/tavor32/ttyUSB1 does not exist") && missing.Message.Contains(missing.Why),
                  "a missing device says why: " + (missing == null ? "no OpenFailedException" : missing.Message));
            var reader = Reader.Open(sim.Path);
            var held = Fails(() => Reader.Open(sim.Path), Result.OpenFailed, "a port held by another reader") as OpenFailedException;
            Check(held != null && held.Reason == OpenReason.Held && held.Why.Contains("held by another program"),
                  "a held port says so: " + (held == null ? "no OpenFailedException" : held.Message));
            var probed = Fails(() => Ports.Probe(sim.Path), Result.OpenFailed, "a probe of a held port") as OpenFailedException;
            Check(probed != null && probed.Reason == OpenReason.Held, "a probe of a held port says so");
            reader.Dispose();
            reader.Dispose();
            bool disposed = false;
            try { reader.Beep(1); }
            catch (ObjectDisposedException) { disposed = true; }
            Check(disposed, "a disposed reader refuses calls");
            reader.Cancel();  // nothing to cancel
            using (var again = Reader.Open(sim.Path)) again.Beep(1);  // the port was let go
        }
    }

    static void ReaderServices()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            var traffic = new List<byte[]>();
            reader.SetTrace((direction, bytes) => { if (direction == 0) traffic.Add(bytes); });
            reader.Beep(0xA5);
            reader.SetTrace(null);
            Check(traffic.Count == 1 && Hex(traffic[0]) == "53 02 0B A5 B0", "beep frame: " + string.Join(" | ", traffic.Select(Hex)));
            Check(reader.LastStatus == 1, "status after a beep");
            reader.PowerOff();
            reader.PowerOn();
            Check(reader.EepromRead(0x01, 0x02) == 0x5A, "EEPROM read");
            reader.EepromWrite(0x03, 0x04, 0x77);
            Check(reader.EepromRead(0x03, 0x04) == 0x77, "EEPROM write and read");
            Same(reader.ReaderVersion(), Bytes("54 56 33 2E 32"), "reader version");
            Check(sim.Stop()["eeprom"].Contains("03 04 77"), "EEPROM byte in the device");
        }
    }

    static void At88Tags()
    {
        using (var sim = new Sim())
        {
            using (var reader = Reader.Open(sim.Path))
            {
                Same(reader.PageRead(2), Bytes("AA BB CC DD"), "page read");
                reader.PageWrite(5, Bytes("11 22 33 44"));
                Same(reader.PageRead(5), Bytes("11 22 33 44"), "page write and read");
                reader.DataWrite(1, Bytes("D0 D1 D2 D3 D4 D5"));
                Same(reader.DataRead(1, 8), Bytes("D0 D1 D2 D3 D4 D5 CC DD"), "data write keeps the rest of its last page");
                Same(reader.RomRead(), Bytes("A8 25 61 2C"), "ROM page");
                reader.LockWrite(0x01);
                reader.ConfigWrite(Bytes("01 02 03"));
                reader.PasswordCheck(Bytes("10 20 30 40"));
                var wrong = Fails(() => reader.PasswordCheck(Bytes("00 00 00 00")), Result.Refused, "a wrong password");
                Check(wrong != null && wrong.Status == 0x87 && reader.LastStatus == 0x87, "status of a wrong password");
                reader.PasswordWrite(Bytes("55 66 77 88"));
                reader.PasswordCheck(Bytes("55 66 77 88"));
                reader.ChipDisable();
                var disabled = Fails(() => reader.PageRead(0), Result.Refused, "a disabled tag");
                Check(disabled != null && disabled.Status == 0x83, "status of a disabled tag");
            }
            var state = sim.Stop();
            Check(state["at88-page"].Contains("5 11 22 33 44"), "page 5 in the device");
            Check(state["at88-page"].Contains("2 D4 D5 CC DD"), "page 2 in the device");
            Check(state["at88-lock"][0] == "81", "lock byte with bit 7: " + state["at88-lock"][0]);
            Check(state["at88-config"][0] == "01 02 03", "configuration in the device");
            Check(state["at88-password"][0] == "55 66 77 88", "password in the device");
            Check(state["at88-disabled"][0] == "01", "tag disabled");
        }
    }

    static void Arguments()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            var traffic = new List<byte[]>();
            reader.SetTrace((direction, bytes) => traffic.Add(bytes));
            Throws<ArgumentException>(() => reader.PageWrite(3, new byte[3]), "a page of 3 bytes");
            Throws<ArgumentException>(() => reader.TiWrite(new byte[9]), "a TI block of 9 bytes");
            Throws<ArgumentNullException>(() => reader.DataWrite(0, null), "no data");
            Fails(() => reader.PageWrite(7, new byte[4]), Result.OutOfRange, "a write to the ROM page");
            Fails(() => reader.DataWrite(5, new byte[12]), Result.OutOfRange, "a run past page 6");
            Fails(() => reader.DataRead(6, 12), Result.OutOfRange, "a read past page 7");
            Fails(() => reader.TiCrc(new byte[17]), Result.OutOfRange, "a CRC over 17 bytes");
            Fails(() => reader.TiReadChecked(0), Result.OutOfRange, "no attempts");
            Check(traffic.Count == 0, "nothing sent for bad arguments");
            var data = Bytes("60 61 62 63 64 65 66 67 68 69");
            reader.DataWrite(0, data);
            reader.TiWrite(data);
            Same(data, Bytes("60 61 62 63 64 65 66 67 68 69"), "inputs unchanged");
        }
    }

    static void CardImage()
    {
        var image = new byte[2048];
        new Random(7).NextBytes(image);
        string card = Path.Combine(work, "card");
        File.WriteAllBytes(card, image);
        using (var sim = new Sim("--card", card))
        using (var reader = Reader.Open(sim.Path))
        {
            var seen = new List<uint>();
            Same(reader.CardImageRead((done, total) => seen.Add(done)), image, "card image");
            Check(seen.Count >= 16 && seen.Last() == 2048, "progress: " + string.Join(",", seen));
            Same(reader.CardImageRead(), image, "card image without progress");
        }
    }

    static void TiTransponders()
    {
        using (var sim = new Sim())
        {
            var written = new byte[] { 1, 2, 3, 4, 5, 6, 7, 8 }.Concat(Crc16Kermit(new byte[] { 1, 2, 3, 4, 5, 6, 7, 8 })).ToArray();
            using (var reader = Reader.Open(sim.Path))
            {
                byte type;
                Same(reader.TiRead(out type), TiBlock, "TI read");
                Check(type == 'R', "TI type byte");
                Same(reader.TiCrc(TiData), TiBlock.Skip(8).ToArray(), "TI CRC");
                Same(reader.TiCrc(TiBlock), new byte[2], "TI CRC of a whole block");
                Same(reader.TiReadChecked(3), TiBlock, "TI checked read");
                Check(reader.TiWrite(written) == 'R', "TI write reply byte");
                Same(reader.TiReadChecked(1), written, "TI block written");
            }
            Check(sim.Stop()["ti-block"][0] == Hex(written), "TI block in the device");
        }
    }

    static void Em4100AndBlocks()
    {
        using (var sim = new Sim())
        {
            using (var reader = Reader.Open(sim.Path))
            {
                Same(reader.Em4100Read(), Bytes("12 34 56 78"), "EM4100 code");
                Same(reader.BlockRead(2), Bytes("B0 B1 B2 B3"), "block read");
                reader.BlockWrite(6, Bytes("C0 C1 C2 C3"));
                Same(reader.BlockRead(6), Bytes("C0 C1 C2 C3"), "block write and read");
                Fails(() => reader.BlockRead(8), Result.OutOfRange, "block 8");
            }
            Check(sim.Stop()["block"].Contains("6 C0 C1 C2 C3"), "block 6 in the device");
        }
    }

    static void Magstripe()
    {
        using (var sim = new Sim("--mag-data", "INITIAL"))
        {
            using (var reader = Reader.Open(sim.Path, Reader.MagstripeBaud))
            {
                Same(reader.MagRead(), Bytes("49 4E 49 54 49 41 4C"), "magnetic card read");
                reader.MagClear();
                reader.MagWrite(Bytes("48 45 4C 4C 4F"));
                Same(reader.MagRead(), Bytes("48 45 4C 4C 4F"), "magnetic card write and read");
                Fails(() => reader.MagWrite(Bytes("41 3F")), Result.Mismatch, "data with an end mark");
                Fails(() => reader.MagWrite(new byte[256]), Result.OutOfRange, "256 bytes");
            }
            Check(sim.Stop()["mag-data"][0] == "48 45 4C 4C 4F", "magnetic data in the device");
        }
    }

    static void CancelFromAnotherThread()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path, Reader.MagstripeBaud))
        {
            var sent = new ManualResetEvent(false);
            reader.SetTrace((direction, bytes) => { if (direction == 0) sent.Set(); });
            sim.Pause();
            Exception outcome = null;
            var ended = new Stopwatch();
            var worker = new Thread(() =>
            {
                try { reader.MagRead(); }
                catch (Exception error) { outcome = error; }
                ended.Stop();
            });
            worker.Start();
            Check(sent.WaitOne(10000), "the read began");
            ended.Start();
            reader.Cancel();
            Check(worker.Join(10000), "the cancelled read ended");
            // Loose on a loaded machine: the wait itself lasts 5 s.
            Check(ended.Elapsed < TimeSpan.FromSeconds(2), "cancelled within 2 s: " + ended.Elapsed);
            var cancelled = outcome as Tavor32Exception;
            Check(cancelled != null && cancelled.Code == Result.Cancelled, "cancelled: " + outcome);
            sim.Resume();
            Thread.Sleep(300);  // the module's answer to the cancelled read comes and goes
            reader.SetTrace(null);
            reader.MagWrite(Bytes("4E 45 58 54"));
            Same(reader.MagRead(), Bytes("4E 45 58 54"), "the reader works after a cancel");
        }
    }

    // Three threads beep on one reader back to back for 3 s. A call waits for
    // the calls queued ahead of it, one of each other thread; a thread slow on
    // its way in may see one more of each.
    static void ThreadsTakeTurns()
    {
        const int threads = 3;
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            var count = new object();
            int finished = 0;
            var calls = new int[threads];
            var overtaken = new int[threads];
            var errors = new List<Exception>();
            var stopAt = DateTime.UtcNow + TimeSpan.FromSeconds(3);
            var workers = Enumerable.Range(0, threads).Select(index => new Thread(() =>
            {
                try
                {
                    while (DateTime.UtcNow < stopAt)
                    {
                        int before;
                        lock (count) before = finished;
                        reader.Beep((byte)index);
                        lock (count)
                        {
                            overtaken[index] = Math.Max(overtaken[index], finished - before);
                            ++finished;
                        }
                        ++calls[index];
                    }
                }
                catch (Exception error) { lock (errors) errors.Add(error); }
            })).ToList();
            workers.ForEach(worker => worker.Start());
            workers.ForEach(worker => worker.Join());
            Console.WriteLine("     calls per thread: " + string.Join(" ", calls) +
                              "; most calls of others during one call: " + overtaken.Max());
            Check(errors.Count == 0, "every beep: " + string.Join("; ", errors));
            Check(calls.Min() > 0, "every thread got calls through");
            Check(overtaken.Max() <= 2 * (threads - 1), "no call waited for more than the calls ahead: " + overtaken.Max());
        }
    }

    // A thread interrupted while it waits for the reader leaves the queue, and
    // the next waiter still gets its turn.
    static void InterruptedWaiter()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            var inCall = new ManualResetEvent(false);
            var goOn = new ManualResetEvent(false);
            reader.SetTrace((direction, bytes) => { inCall.Set(); goOn.WaitOne(10000); });
            var holder = new Thread(() => reader.Beep(1));
            holder.Start();
            Check(inCall.WaitOne(10000), "the first call holds the reader");
            Exception interrupted = null;
            var quitter = new Thread(() =>
            {
                try { reader.Beep(2); }
                catch (Exception error) { interrupted = error; }
            });
            bool lastDone = false;
            var last = new Thread(() => { reader.Beep(3); lastDone = true; });
            quitter.Start();
            Check(WaitingIn(quitter), "the second call waits");
            last.Start();
            Check(WaitingIn(last), "the third call waits");
            quitter.Interrupt();
            Check(quitter.Join(10000) && interrupted is ThreadInterruptedException, "interrupted: " + interrupted);
            goOn.Set();
            Check(holder.Join(10000), "the first call ended");
            Check(last.Join(10000) && lastDone, "the third call had its turn");
            reader.SetTrace(null);
            reader.Beep(4);
        }
    }

    static bool WaitingIn(Thread thread)
    {
        var waited = Stopwatch.StartNew();
        while ((thread.ThreadState & System.Threading.ThreadState.WaitSleepJoin) == 0)
        {
            if (waited.Elapsed > TimeSpan.FromSeconds(10)) return false;
            Thread.Sleep(5);
        }
        return true;
    }

    static void CallsFromDelegates()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            // As a user first writes it: the refusal comes out of the call.
            reader.SetTrace((direction, bytes) => reader.Beep(1));
            var took = Stopwatch.StartNew();
            Fails(() => reader.PageRead(2), Result.Reentered, "a beep from the trace");
            Check(took.Elapsed < TimeSpan.FromSeconds(2), "refused at once: " + took.Elapsed);

            var refused = new List<string>();
            Action calls = () =>
            {
                if (refused.Count > 0) return;
                var attempts = new Dictionary<string, Action> {
                    { "Beep", () => reader.Beep(1) },
                    { "PageRead", () => reader.PageRead(2) },
                    { "CardImageRead", () => reader.CardImageRead() },
                    { "SetTrace", () => reader.SetTrace(null) },
                };
                foreach (var attempt in attempts)
                {
                    try { attempt.Value(); refused.Add(attempt.Key + " ran"); }
                    catch (Tavor32Exception error) { refused.Add(attempt.Key + " " + error.Code); }
                }
                int? status = reader.LastStatus;  // takes no turn: it works here
                refused.Add("LastStatus ok");
            };
            string expected = "Beep Reentered, PageRead Reentered, CardImageRead Reentered, SetTrace Reentered, LastStatus ok";
            reader.SetTrace((direction, bytes) => calls());
            Same(reader.PageRead(2), Bytes("AA BB CC DD"), "the page read whose trace tried them");
            Check(string.Join(", ", refused) == expected, "from the trace: " + string.Join(", ", refused));
            reader.SetTrace(null);
            refused.Clear();
            Check(reader.CardImageRead((done, total) => calls()).Length == 2048, "the image whose progress tried them");
            Check(string.Join(", ", refused) == expected, "from the progress: " + string.Join(", ", refused));
            reader.Beep(1);
        }
    }

    static void DelegateExceptions()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            reader.SetTrace((direction, bytes) => { throw new InvalidOperationException("from the trace"); });
            Throws<InvalidOperationException>(() => reader.Beep(1), "the trace's exception comes out of the call");
            reader.SetTrace(null);
            reader.Beep(1);
            int calls = 0;
            Throws<InvalidOperationException>(() => reader.CardImageRead((done, total) =>
            {
                ++calls;
                throw new InvalidOperationException("from the progress");
            }), "the progress's exception comes out of the call");
            Check(calls == 1, "the image read was cancelled at the exception: " + calls + " calls");
            byte kind;
            Same(reader.TiRead(out kind), TiBlock, "the reader works after");
        }
    }

    static void DeviceGone()
    {
        using (var sim = new Sim())
        using (var reader = Reader.Open(sim.Path))
        {
            reader.Beep(1);
            sim.Stop();
            Fails(() => reader.Beep(1), Result.Gone, "a device that went away");
            Fails(() => reader.RomRead(), Result.Gone, "and stays away");
        }
    }

    static readonly TimeSpan SilentBound = TimeSpan.FromMilliseconds(300);
    static readonly TimeSpan AnswerBound = TimeSpan.FromMilliseconds(500);
    static readonly TimeSpan MachineSlack = TimeSpan.FromMilliseconds(1500);

    static ProbeResult TimedProbe(string port, out TimeSpan took)
    {
        var watch = Stopwatch.StartNew();
        ProbeResult probed = Ports.Probe(port);
        took = watch.Elapsed;
        return probed;
    }

    static void Probing()
    {
        TimeSpan took;
        using (var sim = new Sim())
        {
            ProbeResult probed = TimedProbe(sim.Path, out took);
            Check(probed.Found && probed.Code == Result.Ok && probed.Port == sim.Path, "the simulated reader: " + probed.Code);
            Same(probed.Version ?? new byte[0], Bytes("54 56 33 2E 32"), "its version");
            Check(took < AnswerBound + MachineSlack, "found in " + took);
            using (var reader = Reader.Open(sim.Path))  // the probe took no hold
            {
                Fails(() => Ports.Probe(sim.Path), Result.OpenFailed, "a port held by a reader");
                Same(reader.ReaderVersion(), Bytes("54 56 33 2E 32"), "the reader works after");
            }
            sim.Pause();
            probed = TimedProbe(sim.Path, out took);
            Check(probed.Code == Result.NoReply && !probed.Found && probed.Version == null, "a silent pty: " + probed.Code);
            Check(took >= SilentBound && took < SilentBound + MachineSlack, "no reader after " + took);
        }
        foreach (var answer in new[] { "0D 0A 4F 4B 0D 0A", "53 01 0A 0A" })  // modem text, the query sent back
        {
            using (var pty = new Responder(Bytes(answer)))
            {
                ProbeResult probed = TimedProbe(pty.Path, out took);
                Check(probed.Code == Result.CommFailure && probed.Version == null, "a pty answering " + answer + ": " + probed.Code);
                Check(took < AnswerBound + MachineSlack, "no reader after " + took);
            }
        }
        string file = Path.Combine(work, "no-terminal");
        File.WriteAllText(file, "");
        Fails(() => Ports.Probe("/nonexistent/tavor32/ttyUSB0"), Result.OpenFailed, "a missing device");
        Fails(() => Ports.Probe("COM1"), Result.OpenFailed, "a legacy port name");
        Fails(() => Ports.Probe("socket://127.0.0.1:1"), Result.OpenFailed, "a network port");
        Fails(() => Ports.Probe(file), Result.OpenFailed, "a file that is no terminal");
        Fails(() => Ports.Probe(file + "\0x"), Result.OpenFailed, "a name holding a NUL");
        Throws<ArgumentNullException>(() => Ports.Probe(null), "no name");
    }

    static byte[] Field(string text, int size)
    {
        var field = new byte[size];
        byte[] bytes = System.Text.Encoding.UTF8.GetBytes(text);
        Array.Copy(bytes, field, bytes.Length);
        return field;
    }

    static void PortRecords()
    {
        Check(Marshal.SizeOf(typeof(PortRecord)) == 1292, "tavor32_port_info's size: " + Marshal.SizeOf(typeof(PortRecord)));
        var record = new PortRecord
        {
            Name = Field("/dev/serial/by-id/usb-Caf\u00e9_Reader_0042-if00-port0", PortRecord.NameSize),
            Device = Field("/dev/ttyUSB10", PortRecord.NameSize),
            Description = Field("Lecteur de caf\u00e9", PortRecord.TextSize),
            Manufacturer = Field("Maker", PortRecord.TextSize),
            Product = Field("Reader", PortRecord.TextSize),
            SerialNumber = Field("0042", PortRecord.TextSize),
            Location = Field("1-1.2", PortRecord.TextSize),
            Driver = Field("ftdi_sio", PortRecord.TextSize),
            VendorId = 0x0403, ProductId = 0x6001, Kind = 1, Flags = 0,
        };
        // Through native memory, as the library hands records over.
        IntPtr native = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(PortRecord)));
        try
        {
            Marshal.StructureToPtr(record, native, false);
            Check(Marshal.ReadInt16(native, 1280) == 0x0403 && Marshal.ReadInt32(native, 1288) == 0, "the numbers after the texts");
            var port = new PortInfo((PortRecord)Marshal.PtrToStructure(native, typeof(PortRecord)));
            string seen = string.Join("|", port.Name, port.Device, port.Description, port.Manufacturer, port.Product,
                                      port.SerialNumber, port.Location, port.Driver, port.VendorId.ToString("X4"),
                                      port.ProductId.ToString("X4"), port.Kind, port.Console);
            Check(seen == "/dev/serial/by-id/usb-Caf\u00e9_Reader_0042-if00-port0|/dev/ttyUSB10|Lecteur de caf\u00e9|Maker|Reader|0042|1-1.2|ftdi_sio|0403|6001|Usb|False",
                  "the record decoded: " + seen);
        }
        finally { Marshal.FreeHGlobal(native); }
        record.Kind = 7;  // a kind of a later library
        record.Flags = PortRecord.ConsoleFlag;
        var platform = new PortInfo(record);
        Check(platform.Kind == PortKind.Other && platform.Console, "an unknown kind, the console flag");
        // This machine's ports, field by field as tavor lists them (neither opens a port).
        string listed = string.Join(",", Ports.List().Select(p => "{" + string.Join(",", new[] {
            Member("name", p.Name), Member("device", p.Device), Member("description", p.Description),
            Member("manufacturer", p.Manufacturer), Member("product", p.Product),
            Member("serial_number", p.SerialNumber), Member("location", p.Location), Member("driver", p.Driver),
            Member("vendor_id", p.VendorId.ToString("x4")), Member("product_id", p.ProductId.ToString("x4")),
            Member("kind", p.Kind.ToString().ToLowerInvariant()), "\"console\":" + (p.Console ? "true" : "false"),
        }) + "}"));
        var tool = Process.Start(new ProcessStartInfo(tavorProgram, "--json ports")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        });
        string json = tool.StandardOutput.ReadToEnd();
        tool.WaitForExit();
        Check(json.Contains(",\"ports\":[" + listed + "]}"), "the ports tavor lists: " + json + " and the binding's: " + listed);
    }

    // A JSON member with a text value, for ASCII text.
    static string Member(string key, string value)
    {
        return "\"" + key + "\":\"" + value.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
    }

    // A pseudo-terminal with something on it that is not the reader: once the
    // probe has sent its query, it sends `answer` every 20 ms (a repeated
    // answer survives the purge that follows the query) until disposed.
    sealed class Responder : IDisposable
    {
        readonly int master;
        readonly int slave;
        readonly Thread thread;
        volatile bool stop;
        public readonly string Path;

        public Responder(byte[] answer)
        {
            if (openpty(out master, out slave, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero) != 0)
                throw new Exception("openpty: " + Marshal.GetLastWin32Error());
            Path = Marshal.PtrToStringAnsi(ttyname(slave));
            thread = new Thread(() =>
            {
                var fds = new[] { new PollFd { fd = master, events = PollIn } };
                var buffer = new byte[256];
                bool heard = false;
                while (!stop)
                {
                    fds[0].revents = 0;
                    if (poll(fds, (UIntPtr)1, 20) > 0 && (fds[0].revents & PollIn) != 0)
                        heard |= (long)read(master, buffer, (UIntPtr)buffer.Length) > 0;
                    if (heard) write(master, answer, (UIntPtr)answer.Length);
                }
            });
            thread.Start();
        }

        public void Dispose()
        {
            stop = true;
            thread.Join();
            close(slave);
            close(master);
        }
    }

    [StructLayout(LayoutKind.Sequential)]
    struct PollFd
    {
        public int fd;
        public short events;
        public short revents;
    }
    const short PollIn = 1;

    [DllImport("libc", SetLastError = true)]
    static extern int openpty(out int master, out int slave, IntPtr name, IntPtr termios, IntPtr window);
    [DllImport("libc")] static extern IntPtr ttyname(int fd);
    [DllImport("libc")] static extern int poll([In, Out] PollFd[] fds, UIntPtr count, int timeoutMs);
    [DllImport("libc")] static extern IntPtr read(int fd, [Out] byte[] buffer, UIntPtr count);
    [DllImport("libc")] static extern IntPtr write(int fd, byte[] buffer, UIntPtr count);
    [DllImport("libc")] static extern int close(int fd);

    // ---- the simulator ------------------------------------------------------

    [DllImport("libc", SetLastError = true)]
    static extern int kill(int pid, int signal);
    const int SIGSTOP = 19;
    const int SIGCONT = 18;
    const int SIGTERM = 15;

    // One tavor-sim process, unpaced, with the initial state; its state file
    // tells what the device holds once it has stopped.
    sealed class Sim : IDisposable
    {
        readonly Process process;
        readonly string stateFile;
        public readonly string Path;

        public Sim(params string[] options)
        {
            stateFile = System.IO.Path.Combine(work, "state-" + Guid.NewGuid().ToString("N"));
            File.WriteAllText(stateFile, InitialState);
            var start = new ProcessStartInfo(simProgram,
                string.Join(" ", new[] { "--no-pacing", "--state", stateFile }.Concat(options)))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            process = Process.Start(start);
            Path = process.StandardOutput.ReadLine();
            if (string.IsNullOrEmpty(Path)) throw new Exception("tavor-sim did not start");
        }

        // Returns once every thread of it has stopped: a stop signal takes
        // effect as each thread next runs, which on a busy machine can be
        // after the request the test sends next.
        public void Pause()
        {
            kill(process.Id, SIGSTOP);
            var deadline = DateTime.UtcNow.AddSeconds(30);
            while (!Directory.GetDirectories("/proc/" + process.Id + "/task").All(Stopped))
            {
                if (DateTime.UtcNow > deadline) throw new Exception("tavor-sim did not stop within 30 s");
                Thread.Sleep(1);
            }
        }

        static bool Stopped(string task)
        {
            string stat;
            try { stat = File.ReadAllText(System.IO.Path.Combine(task, "stat")); }
            catch (IOException) { return true; }  // gone: it runs no more
            char state = stat[stat.LastIndexOf(')') + 2];
            return state == 'T' || state == 't';
        }

        public void Resume() { kill(process.Id, SIGCONT); }

        public Dictionary<string, List<string>> Stop()
        {
            if (!process.HasExited)
            {
                kill(process.Id, SIGCONT);
                kill(process.Id, SIGTERM);
                process.WaitForExit(10000);
            }
            var state = new Dictionary<string, List<string>>();
            foreach (string line in File.ReadAllLines(stateFile))
            {
                if (line.Length == 0 || line.StartsWith("#")) continue;
                int space = line.IndexOf(' ');
                string key = line.Substring(0, space);
                if (!state.ContainsKey(key)) state[key] = new List<string>();
                state[key].Add(line.Substring(space + 1));
            }
            return state;
        }

        public void Dispose() { Stop(); }
    }

    // ---- checks ---------------------------------------------------------------

    static void Family(string name, Action family)
    {
        int before = failures;
        try { family(); }
        catch (Exception error)
        {
            ++failures;
            Console.Error.WriteLine("FAIL " + name + ": " + error);
        }
        Console.WriteLine((failures == before ? "ok   " : "FAIL ") + name);
    }

    static void Check(bool ok, string what)
    {
        ++checks;
        if (ok) return;
        ++failures;
        Console.Error.WriteLine("FAIL " + what);
    }

    static void Same(byte[] actual, byte[] expected, string what)
    {
        Check(actual.SequenceEqual(expected), what + ": " + Hex(actual) + ", expected " + Hex(expected));
    }

    static Tavor32Exception Fails(Action call, Result expected, string what)
    {
        try { call(); }
        catch (Tavor32Exception error)
        {
            Check(error.Code == expected, what + ": " + error.Code + ", expected " + expected);
            return error;
        }
        Check(false, what + ": no failure, expected " + expected);
        return null;
    }

    static void Throws<T>(Action call, string what) where T : Exception
    {
        try { call(); }
        catch (T) { Check(true, what); return; }
        Check(false, what + ": no " + typeof(T).Name);
    }

    static byte[] Bytes(string hex)
    {
        return hex.Split(' ').Select(text => Convert.ToByte(text, 16)).ToArray();
    }

    static string Hex(byte[] bytes)
    {
        return string.Join(" ", bytes.Select(b => b.ToString("X2")));
    }

    static byte[] Crc16Kermit(byte[] data)
    {
        int crc = 0;
        foreach (byte b in data)
        {
            crc ^= b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1;
        }
        return new[] { (byte)(crc & 0xFF), (byte)(crc >> 8) };
    }
}
