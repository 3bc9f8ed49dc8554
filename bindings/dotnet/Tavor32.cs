// SPDX-License-Identifier: Apache-2.0
// Tavor32.cs: .NET declarations of tavor32's reader-handle face, and a small
// Reader over them. Add this one file to a project; it needs tavor32.dll on
// Windows (32- or 64-bit, matching the process) or libtavor32.so on Linux and
// Mono.
//
//     using (var reader = Tavor32.Reader.Open("COM1"))
//     {
//         reader.Beep(1);
//         byte[] page = reader.PageRead(3);
//     }
//
// Tavor32.Ports.List() tells the machine's serial ports, and
// Tavor32.Ports.Probe(name) asks one of them whether the reader is on it.
//
// Every exported function is __stdcall on 32-bit Windows, which is what
// CallingConvention.StdCall says; on x64 and on Linux there is one calling
// convention and the attribute changes nothing.
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tavor32
{
    /// <summary>The library's result codes (enum tavor32_result).</summary>
    public enum Result : short
    {
        Ok = 1,
        NoAnswer = -1,     // the magnetic-stripe module sent no answer within 5 s
        NoReply = -2,      // no reply began within 1 s
        Exhausted = -3,    // every attempt failed; no end mark in the magnetic data
        WrongType = -4,    // a TI type byte other than 'R'
        Mismatch = -5,     // the answer differs from what was written
        NotOpen = -6,
        OutOfRange = -8,   // an argument out of range; nothing was sent
        BadMode = -9,
        OpenFailed = -11,  // missing, held by another opener, not permitted
        CommFailure = -12,
        Cancelled = -13,   // Reader.Cancel
        Refused = -14,     // the reader's status byte was not 1: Reader.LastStatus
        Gone = -15,        // the device went away; close and open again
        Reentered = -16,   // a call on the reader from inside one of its own delegates
    }

    /// <summary>Why an open failed (enum tavor32_open_reason).</summary>
    public enum OpenReason
    {
        None = 0,           // no open has failed on this thread
        Name = 1,           // the name names no port (or its TAVOR32_COMn is empty)
        Missing = 2,        // no such device
        Permission = 3,     // the system refused access to the device
        Held = 4,           // another program holds the port
        NotSerial = 5,      // it is there, but no serial port
        Setup = 6,          // it opened, but could not be set up
        NoAddress = 7,      // network: the server's name did not resolve
        NoConnection = 8,   // network: refused or unreachable
        NoAnswer = 9,       // network: no answer in time
        ServerClosed = 10,  // network: the server closed the connection
        ServerRefused = 11, // network: the options or line settings refused
        System = 12,        // anything else the system refused
    }

    /// <summary>Receives every block written (direction 0) and every byte read (1).</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void TraceFunction(IntPtr user, int direction, IntPtr bytes, UIntPtr count);

    /// <summary>Receives the progress of a card image read: done of total bytes.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void ProgressFunction(IntPtr user, uint done, uint total);

    /// <summary>A reader from tavor32_open, closed by tavor32_close when released.
    /// While a call runs, the marshaller holds a reference, so the reader is never
    /// freed under it.</summary>
    public sealed class ReaderHandle : SafeHandle
    {
        public ReaderHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.tavor32_close(handle);
            return true;
        }
    }

    /// <summary>The functions of tavor32.h's reader-handle face, one for one.
    /// Buffers are caller-owned byte arrays of the sizes the header gives.</summary>
    public static class Native
    {
        // "tavor32" is tavor32.dll on Windows and libtavor32.so on Linux.
        const string Library = "tavor32";
        const CallingConvention Call = CallingConvention.StdCall;

        [DllImport(Library, CallingConvention = Call)] public static extern uint tavor32_version();
        // Static texts: returned as pointers, since a returned string would be freed by the marshaller.
        [DllImport(Library, CallingConvention = Call)] public static extern IntPtr tavor32_version_string();
        [DllImport(Library, CallingConvention = Call)] public static extern IntPtr tavor32_strerror(short result);

        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_open([MarshalAs(UnmanagedType.LPStr)] string port, uint baud, out ReaderHandle reader);
        [DllImport(Library, CallingConvention = Call)] public static extern void tavor32_close(IntPtr reader);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_cancel(ReaderHandle reader);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_last_status(ReaderHandle reader);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_set_trace(ReaderHandle reader, TraceFunction fn, IntPtr user);

        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_beep(ReaderHandle r, byte parameter);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_power_on(ReaderHandle r);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_power_off(ReaderHandle r);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_eeprom_write(ReaderHandle r, byte location1, byte location2, byte value);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_eeprom_read(ReaderHandle r, byte location1, byte location2, out byte value);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_reader_version(ReaderHandle r, [Out] byte[] version);

        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_page_write(ReaderHandle r, byte pageNumber, byte[] page);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_page_read(ReaderHandle r, byte pageNumber, [Out] byte[] page);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_data_write(ReaderHandle r, byte firstPage, byte[] data, UIntPtr length);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_data_read(ReaderHandle r, byte firstPage, [Out] byte[] data, UIntPtr length);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_rom_read(ReaderHandle r, [Out] byte[] rom);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_lock_write(ReaderHandle r, byte lockByte);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_config_write(ReaderHandle r, byte[] config);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_password_write(ReaderHandle r, byte[] password);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_password_check(ReaderHandle r, byte[] password);
        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_chip_disable(ReaderHandle r);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_card_image_read(ReaderHandle r, [Out] byte[] image, ProgressFunction fn, IntPtr user);

        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_ti_write(ReaderHandle r, byte[] block, out byte replyByte);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_ti_read(ReaderHandle r, [Out] byte[] block, out byte type);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_ti_crc(ReaderHandle r, byte[] data, UIntPtr count, [Out] byte[] crc);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_ti_read_checked(ReaderHandle r, [Out] byte[] block, byte attempts);

        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_em4100_read(ReaderHandle r, [Out] byte[] code);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_block_write(ReaderHandle r, byte block, byte[] data);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_block_read(ReaderHandle r, byte block, [Out] byte[] data);

        [DllImport(Library, CallingConvention = Call)] public static extern short tavor32_mag_clear(ReaderHandle r);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_mag_read(ReaderHandle r, [Out] byte[] data, UIntPtr capacity, out UIntPtr length);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_mag_write(ReaderHandle r, byte[] data, UIntPtr length);

        // Finding the reader. Records past the ones listed are not written.
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_list_ports([Out] PortRecord[] ports, UIntPtr capacity, out UIntPtr count);
        [DllImport(Library, CallingConvention = Call)]
        public static extern short tavor32_probe([MarshalAs(UnmanagedType.LPStr)] string port, [Out] byte[] version);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int tavor32_last_open_failure([Out] byte[] text, UIntPtr size, out int osError);

        /// <summary>The library's version, "major.minor.patch".</summary>
        public static string VersionString() { return Marshal.PtrToStringAnsi(tavor32_version_string()); }

        /// <summary>The library's English text for a result.</summary>
        public static string StrError(short result) { return Marshal.PtrToStringAnsi(tavor32_strerror(result)); }
    }

    /// <summary>A call failed with the library's result <see cref="Code"/>.</summary>
    public class Tavor32Exception : Exception
    {
        public Tavor32Exception(short code, int? status = null)
            : this(code, status, null)
        {
        }

        protected Tavor32Exception(short code, int? status, string detail)
            : base(Describe(code, status) + (string.IsNullOrEmpty(detail) ? "" : ": " + detail))
        {
            Code = (Result)code;
            Status = status;
        }

        /// <summary>The result.</summary>
        public Result Code { get; private set; }

        /// <summary>The reader's status byte for <see cref="Result.Refused"/>.</summary>
        public int? Status { get; private set; }

        static string Describe(short code, int? status)
        {
            string text = Native.StrError(code) + " (" + code + ")";
            return status.HasValue ? text + ": status 0x" + status.Value.ToString("X2") : text;
        }
    }

    /// <summary>An open failed (Result.OpenFailed), and the library says why:
    /// <see cref="Reason"/>, the system's own error <see cref="OsError"/>
    /// (errno, or the Win32 error on Windows; 0 when it gave none) and the
    /// sentence <see cref="Why"/>, which the message carries too.</summary>
    public sealed class OpenFailedException : Tavor32Exception
    {
        OpenFailedException(OpenReason reason, int osError, string why)
            : base((short)Result.OpenFailed, null, why)
        {
            Reason = reason;
            OsError = osError;
            Why = why;
        }

        public OpenReason Reason { get; private set; }
        public int OsError { get; private set; }
        public string Why { get; private set; }

        /// <summary>The failure of this thread's last open, to be taken right
        /// after the open that failed, on its thread.</summary>
        internal static OpenFailedException FromLibrary()
        {
            var text = new byte[1024];  // TAVOR32_OPEN_FAILURE_TEXT_BYTES
            int osError;
            int reason = Native.tavor32_last_open_failure(text, (UIntPtr)text.Length, out osError);
            int end = Array.IndexOf(text, (byte)0);
            string why = Encoding.UTF8.GetString(text, 0, end < 0 ? text.Length : end);
            var known = Enum.IsDefined(typeof(OpenReason), reason) ? (OpenReason)reason : OpenReason.System;
            return new OpenFailedException(known, osError, why);
        }
    }

    /// <summary>What kind of port a listed port is (enum tavor32_port_kind).</summary>
    public enum PortKind
    {
        Other = 0,     // Bluetooth, virtual, or of a kind not known
        Usb = 1,       // a USB serial adapter or a USB CDC-ACM device
        Platform = 2,  // a port of the machine itself: probe it only when the user names it
    }

    /// <summary>tavor32_port_info: one port as tavor32_list_ports fills it in,
    /// 1292 bytes. The texts are UTF-8 with a terminating zero, so they are
    /// byte arrays here; <see cref="PortInfo"/> has them decoded.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct PortRecord
    {
        public const int NameSize = 256;
        public const int TextSize = 128;
        public const uint ConsoleFlag = 0x1;  // TAVOR32_PORT_CONSOLE

        [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Name;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Device;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] Description;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] Manufacturer;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] Product;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] SerialNumber;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] Location;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] Driver;
        public ushort VendorId;
        public ushort ProductId;
        public int Kind;
        public uint Flags;
    }

    /// <summary>One serial port of the machine, as <see cref="Ports.List"/> tells
    /// it. A text the system does not know is empty, a number 0.</summary>
    public sealed class PortInfo
    {
        public PortInfo(PortRecord record)
        {
            Name = Text(record.Name);
            Device = Text(record.Device);
            Description = Text(record.Description);
            Manufacturer = Text(record.Manufacturer);
            Product = Text(record.Product);
            SerialNumber = Text(record.SerialNumber);
            Location = Text(record.Location);
            Driver = Text(record.Driver);
            VendorId = record.VendorId;
            ProductId = record.ProductId;
            Kind = Enum.IsDefined(typeof(PortKind), record.Kind) ? (PortKind)record.Kind : PortKind.Other;
            Console = (record.Flags & PortRecord.ConsoleFlag) != 0;
        }

        /// <summary>The name to give Reader.Open and Ports.Probe: "COMn" on
        /// Windows; on Linux the stable /dev/serial/by-id/... link where udev
        /// made one, else the device node.</summary>
        public string Name { get; private set; }
        /// <summary>The device node, /dev/ttyUSB0; on Windows \\.\COMn.</summary>
        public string Device { get; private set; }
        /// <summary>What the port is, for people: "USB Serial Port (COM3)".</summary>
        public string Description { get; private set; }
        public string Manufacturer { get; private set; }
        public string Product { get; private set; }
        public string SerialNumber { get; private set; }
        /// <summary>Where the device is attached: "Port_#0002.Hub_#0001", "1-1.2".</summary>
        public string Location { get; private set; }
        /// <summary>The driver that serves the port: usbser, FTSER2K, ftdi_sio.</summary>
        public string Driver { get; private set; }
        /// <summary>The USB vendor id, else 0.</summary>
        public ushort VendorId { get; private set; }
        /// <summary>The USB product id, else 0.</summary>
        public ushort ProductId { get; private set; }
        public PortKind Kind { get; private set; }
        /// <summary>The system console is on the port: never probe it.</summary>
        public bool Console { get; private set; }

        static string Text(byte[] field)
        {
            if (field == null) return "";
            int end = Array.IndexOf(field, (byte)0);
            return Encoding.UTF8.GetString(field, 0, end < 0 ? field.Length : end);
        }
    }

    /// <summary>What a port answered <see cref="Ports.Probe"/>.</summary>
    public sealed class ProbeResult
    {
        public ProbeResult(string port, Result code, byte[] version)
        {
            Port = port;
            Code = code;
            Version = version;
        }

        /// <summary>The port that was asked.</summary>
        public string Port { get; private set; }
        /// <summary>Ok: the reader answered. NoReply (nothing within 0.3 s) and
        /// CommFailure (something answered, not as the reader does): no reader.
        /// Refused: an answer in the reader's framing that refused the query.</summary>
        public Result Code { get; private set; }
        /// <summary>The reader's 5 version bytes for Result.Ok, else null.</summary>
        public byte[] Version { get; private set; }
        /// <summary>Whether the reader answered.</summary>
        public bool Found { get { return Code == Result.Ok; } }
    }

    /// <summary>Finding the reader: the machine's serial ports, and the probe
    /// that asks one of them whether the reader is on it. Probe a port only
    /// where the user allows it: a USB adapter, or a port the user names, never
    /// one whose <see cref="PortInfo.Console"/> is set.</summary>
    public static class Ports
    {
        /// <summary>The machine's serial ports, ordered by device node (COM2
        /// before COM10). Opens no port and sends nothing. Result.OpenFailed when
        /// the system's record of its ports cannot be read.</summary>
        public static PortInfo[] List()
        {
            var records = new PortRecord[16];
            for (;;)
            {
                UIntPtr count;
                short result = Native.tavor32_list_ports(records, (UIntPtr)records.Length, out count);
                if (result != (short)Result.Ok) throw new Tavor32Exception(result);
                int listed = (int)count;
                if (listed <= records.Length)
                {
                    var ports = new PortInfo[listed];
                    for (int i = 0; i < listed; ++i) ports[i] = new PortInfo(records[i]);
                    return ports;
                }
                // Room for a port or two plugged in before the next call.
                records = new PortRecord[listed + 4];
            }
        }

        /// <summary>Asks <paramref name="port"/> whether the reader is on it: opens
        /// it exclusively at 2400 baud, sends the reader's version query and
        /// nothing else, and closes it with its line settings as they were (0.3 s
        /// for a silent port, at most 0.5 s for one that answers). A local port
        /// only: "COMn" on Windows, a device path on Linux. Returns what the port
        /// answered; throws Result.OpenFailed when it could not be asked
        /// (missing, held by another program, not permitted, not a local serial
        /// port, a name holding a NUL) and Result.Gone when the device went away
        /// meanwhile.</summary>
        public static ProbeResult Probe(string port)
        {
            if (port == null) throw new ArgumentNullException("port");
            if (port.IndexOf('\0') >= 0) throw new Tavor32Exception((short)Result.OpenFailed);
            var version = new byte[5];
            short result = Native.tavor32_probe(port, version);
            switch ((Result)result)
            {
                case Result.OpenFailed:
                    throw OpenFailedException.FromLibrary();
                case Result.Ok:
                    return new ProbeResult(port, Result.Ok, version);
                case Result.NoReply:
                case Result.CommFailure:
                case Result.Refused:
                    return new ProbeResult(port, (Result)result, null);
                default:
                    throw new Tavor32Exception(result);
            }
        }
    }

    /// <summary>One reader on one port. Every method is one exchange with the
    /// reader and throws <see cref="Tavor32Exception"/> when it fails, or an
    /// ArgumentException for a buffer of the wrong size (nothing is sent).
    /// Methods may run on any thread; calls on one reader are serialised and
    /// served in the order they come, and <see cref="Cancel"/> ends the call in
    /// progress from another thread. The trace and progress delegates run on the
    /// thread of the call: an exception thrown there cancels the call and is
    /// thrown by it when it returns, and a call on the same reader from there
    /// throws Result.Reentered at once (Cancel, LastStatus and Dispose work).</summary>
    public sealed class Reader : IDisposable
    {
        public const uint ReaderBaud = 2400;
        public const uint MagstripeBaud = 9600;

        readonly ReaderHandle handle;
#pragma warning disable 414  // never read: it keeps the delegate alive while the library holds it
        TraceFunction trace;
#pragma warning restore 414

        Reader(ReaderHandle handle) { this.handle = handle; }

        /// <summary>Opens "COM1".."COM4" or a device path, exclusively, at 2400
        /// (tags) or 9600 (magnetic-stripe module) baud. When the port does not
        /// open, an <see cref="OpenFailedException"/> says why. A name holding a
        /// NUL character is Result.OpenFailed: the C string would end there.</summary>
        public static Reader Open(string port, uint baud = ReaderBaud)
        {
            if (port == null) throw new ArgumentNullException("port");
            if (port.IndexOf('\0') >= 0) throw new Tavor32Exception((short)Result.OpenFailed);
            ReaderHandle opened;
            short result = Native.tavor32_open(port, baud, out opened);
            if (result != (short)Result.Ok)
            {
                Exception failure = result == (short)Result.OpenFailed ? OpenFailedException.FromLibrary()
                                                                     : new Tavor32Exception(result);
                opened.Dispose();
                throw failure;
            }
            return new Reader(opened);
        }

        /// <summary>Cancels the call in progress and closes the port once it has ended.</summary>
        public void Dispose()
        {
            Cancel();
            handle.Dispose();
        }

        /// <summary>Ends the call in progress with Result.Cancelled within 50 ms;
        /// with none, does nothing. Never blocks.</summary>
        public void Cancel()
        {
            try { Native.tavor32_cancel(handle); }
            catch (ObjectDisposedException) { }  // closed: nothing in progress
        }

        /// <summary>The status byte of the last reply received, or null.</summary>
        public int? LastStatus
        {
            get
            {
                short status = Native.tavor32_last_status(handle);
                return status < 0 ? (int?)null : status;
            }
        }

        /// <summary>Calls <paramref name="trace"/>(direction, bytes) with the traffic,
        /// on the calling thread; null turns it off.</summary>
        public void SetTrace(Action<int, byte[]> traceAction)
        {
            TraceFunction function = null;
            if (traceAction != null)
            {
                function = (user, direction, bytes, count) =>
                {
                    try
                    {
                        var copy = new byte[(int)count];
                        Marshal.Copy(bytes, copy, 0, copy.Length);
                        traceAction(direction, copy);
                    }
                    catch (Exception error) { KeepDelegateError(error); }
                };
            }
            Run(() => Native.tavor32_set_trace(handle, function, IntPtr.Zero));
            trace = function;
        }

        public void Beep(byte parameter) { Run(() => Native.tavor32_beep(handle, parameter)); }
        public void PowerOn() { Run(() => Native.tavor32_power_on(handle)); }
        public void PowerOff() { Run(() => Native.tavor32_power_off(handle)); }
        public void EepromWrite(byte location1, byte location2, byte value)
        {
            Run(() => Native.tavor32_eeprom_write(handle, location1, location2, value));
        }
        public byte EepromRead(byte location1, byte location2)
        {
            byte value = 0;
            Run(() => Native.tavor32_eeprom_read(handle, location1, location2, out value));
            return value;
        }
        public byte[] ReaderVersion() { return Fetch(5, b => Native.tavor32_reader_version(handle, b)); }

        /// <summary>Writes 4 bytes to page 0 to 6.</summary>
        public void PageWrite(byte pageNumber, byte[] page)
        {
            Run(() => Native.tavor32_page_write(handle, pageNumber, In(page, 4, "page")));
        }
        /// <summary>Reads page 0 to 7: 4 bytes.</summary>
        public byte[] PageRead(byte pageNumber) { return Fetch(4, b => Native.tavor32_page_read(handle, pageNumber, b)); }
        /// <summary>Writes over consecutive pages to page 6 at most; a partial last page keeps its other bytes.</summary>
        public void DataWrite(byte firstPage, byte[] data)
        {
            byte[] copy = In(data, null, "data");
            Run(() => Native.tavor32_data_write(handle, firstPage, copy, (UIntPtr)copy.Length));
        }
        /// <summary>Reads <paramref name="length"/> bytes over consecutive pages to page 7 at most.</summary>
        public byte[] DataRead(byte firstPage, int length)
        {
            if (length < 0) throw new ArgumentOutOfRangeException("length");
            return Fetch(length, b => Native.tavor32_data_read(handle, firstPage, b, (UIntPtr)b.Length));
        }
        public byte[] RomRead() { return Fetch(4, b => Native.tavor32_rom_read(handle, b)); }
        public void LockWrite(byte lockByte) { Run(() => Native.tavor32_lock_write(handle, lockByte)); }
        public void ConfigWrite(byte[] config) { Run(() => Native.tavor32_config_write(handle, In(config, 3, "config"))); }
        public void PasswordWrite(byte[] password)
        {
            Run(() => Native.tavor32_password_write(handle, In(password, 4, "password")));
        }
        /// <summary>Result.Refused when the tag refuses the password.</summary>
        public void PasswordCheck(byte[] password)
        {
            Run(() => Native.tavor32_password_check(handle, In(password, 4, "password")));
        }
        public void ChipDisable() { Run(() => Native.tavor32_chip_disable(handle)); }

        /// <summary>Reads the 2048-byte card image (about 8.5 s); <paramref name="progress"/>(done, total)
        /// runs on this thread at least every 128 bytes.</summary>
        public byte[] CardImageRead(Action<uint, uint> progress = null)
        {
            ProgressFunction function = null;
            if (progress != null)
            {
                function = (user, done, total) =>
                {
                    try { progress(done, total); }
                    catch (Exception error) { KeepDelegateError(error); }
                };
            }
            byte[] image = Fetch(2048, b => Native.tavor32_card_image_read(handle, b, function, IntPtr.Zero));
            GC.KeepAlive(function);
            return image;
        }

        /// <summary>Writes a 10-byte TI block; returns the reply's byte after the status.</summary>
        public byte TiWrite(byte[] block)
        {
            byte reply = 0;
            Run(() => Native.tavor32_ti_write(handle, In(block, 10, "block"), out reply));
            return reply;
        }
        /// <summary>Reads the 10-byte TI block and its type byte.</summary>
        public byte[] TiRead(out byte type)
        {
            byte kind = 0;
            byte[] block = Fetch(10, b => Native.tavor32_ti_read(handle, b, out kind));
            type = kind;
            return block;
        }
        /// <summary>The reader's CRC-16 over 0 to 16 bytes, in the order of the reply.</summary>
        public byte[] TiCrc(byte[] data)
        {
            byte[] copy = In(data, null, "data");
            return Fetch(2, b => Native.tavor32_ti_crc(handle, copy, (UIntPtr)copy.Length, b));
        }
        /// <summary>Reads the TI block up to <paramref name="attempts"/> (1 to 255) times until its CRC checks.</summary>
        public byte[] TiReadChecked(byte attempts) { return Fetch(10, b => Native.tavor32_ti_read_checked(handle, b, attempts)); }

        public byte[] Em4100Read() { return Fetch(4, b => Native.tavor32_em4100_read(handle, b)); }
        /// <summary>Writes 4 bytes to block 0 to 7.</summary>
        public void BlockWrite(byte block, byte[] data) { Run(() => Native.tavor32_block_write(handle, block, In(data, 4, "data"))); }
        public byte[] BlockRead(byte block) { return Fetch(4, b => Native.tavor32_block_read(handle, block, b)); }

        public void MagClear() { Run(() => Native.tavor32_mag_clear(handle)); }
        /// <summary>Waits up to 5 s for a swipe; returns the card's 0 to 59 bytes.</summary>
        public byte[] MagRead()
        {
            var data = new byte[59];
            UIntPtr length = UIntPtr.Zero;
            Run(() => Native.tavor32_mag_read(handle, data, (UIntPtr)data.Length, out length));
            Array.Resize(ref data, (int)length);
            return data;
        }
        /// <summary>Writes 0 to 255 bytes to the card; Result.Mismatch when the module refuses them.</summary>
        public void MagWrite(byte[] data)
        {
            byte[] copy = In(data, null, "data");
            Run(() => Native.tavor32_mag_write(handle, copy, (UIntPtr)copy.Length));
        }

        // A private copy of an input: the caller's array is never handed to the library.
        static byte[] In(byte[] data, int? size, string name)
        {
            if (data == null) throw new ArgumentNullException(name);
            if (size.HasValue && data.Length != size.Value)
                throw new ArgumentException(name + " must be " + size.Value + " bytes, not " + data.Length, name);
            return (byte[])data.Clone();
        }

        byte[] Fetch(int size, Func<byte[], short> call)
        {
            var buffer = new byte[size];
            Run(() => call(buffer));
            return buffer;
        }

        // Calls on this reader take turns here in the order they come, as in
        // the library, and a call's refusal status byte is read before another
        // call can replace it.
        readonly Turns turns = new Turns();
        // The thread whose call holds the reader, and the first exception its
        // delegates threw; both are written by that thread alone.
        volatile int owner;
        Exception delegateError;

        void Run(Func<short> call)
        {
            int self = Thread.CurrentThread.ManagedThreadId;
            // From a delegate of this thread's own call: waiting for the reader
            // would be waiting for that call.
            if (owner == self) throw new Tavor32Exception((short)Result.Reentered);
            short result;
            int? status = null;
            Exception thrown;
            turns.Enter();
            try
            {
                owner = self;
                delegateError = null;
                try { result = call(); }
                finally { owner = 0; }
                if (result == (short)Result.Refused) status = LastStatus;
                thrown = delegateError;
                delegateError = null;
            }
            finally { turns.Exit(); }
            if (thrown != null) ExceptionDispatchInfo.Capture(thrown).Throw();
            if (result != (short)Result.Ok) throw new Tavor32Exception(result, status);
        }

        // An exception must not unwind through the library, which would be left
        // holding the reader: it is kept, and the call is cancelled.
        void KeepDelegateError(Exception error)
        {
            if (delegateError == null) delegateError = error;
            Cancel();
        }

        // First come, first served: a ticket per call. A waiter that gives up
        // (interrupted) leaves the queue, and a turn that came to it meanwhile
        // goes on to the next, so nobody's turn is lost.
        sealed class Turns
        {
            readonly object gate = new object();
            readonly HashSet<long> abandoned = new HashSet<long>();
            long next;
            long serving;

            public void Enter()
            {
                lock (gate)
                {
                    long ticket = next++;
                    try
                    {
                        while (ticket != serving) Monitor.Wait(gate);
                    }
                    catch
                    {
                        if (ticket == serving) PassOn();
                        else abandoned.Add(ticket);
                        throw;
                    }
                }
            }

            public void Exit()
            {
                lock (gate) PassOn();
            }

            void PassOn()
            {
                ++serving;
                while (abandoned.Remove(serving)) ++serving;
                Monitor.PulseAll(gate);
            }
        }
    }
}
