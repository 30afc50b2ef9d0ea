// The C functions of lgdriver_c.h as the runtime calls them, and the structs they fill. Nothing
// here is public: Device and Library turn statuses into exceptions and buffers into byte[].
using System;
using System.Runtime.InteropServices;
using Microsoft.Win32.SafeHandles;

namespace Lgdriver
{
    internal enum Status
    {
        Ok = 0,
        Refused = 1,
        NoAnswer = 2,
        BadArgument = 3,
        BufferTooSmall = 4,
        Busy = 5,
    }

    // lg_identity: 38 bytes, 2-byte aligned, no padding (loader sits at offset 34). The arrays are
    // copied in and out by the marshaller; firmware_text stays bytes so that we decode it as
    // UTF-8 ourselves.
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeIdentity
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)]
        public byte[]? Identifier;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)]
        public byte[]? SamId;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)]
        public byte[]? Firmware;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)]
        public byte[]? FirmwareText;
        public ushort Loader;
        public byte State;
        public byte Generation;
    }

    // lg_outcome: two pointers first, so 32 bytes on x64 (20 on a 32-bit process); blittable.
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeOutcome
    {
        public IntPtr ErrorText;
        public IntPtr OsErrorText;
        public int Status;
        public int OsError;
        public ushort ResultCode;
        public byte AnswerReceived;
        public byte Delivery;
    }

    // lg_statistics as this binding knows it: Size tells the library how much of it to fill, so
    // that a later library whose record has grown still fills the fields known here. 464 bytes,
    // naturally aligned on every platform (the 64-bit counters start at offset 264).
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeStatistics
    {
        public uint Size;
        public int LastFailure;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = NativeMethods.StatisticsPortSize)]
        public byte[]? Port;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)]
        public ulong[]? Requests;
        public ulong AnswersOk;
        public ulong AnswersRefused;
        public ulong KeyFetches;
        public ulong BytesSent;
        public ulong BytesReceived;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = NativeMethods.DurationBuckets)]
        public ulong[]? Durations;
        public double DurationSeconds;
        public double LastAnswerTime;
        public double LastFailureTime;

        internal static NativeStatistics Sized()
        {
            return new NativeStatistics { Size = (uint)Marshal.SizeOf(typeof(NativeStatistics)) };
        }
    }

    // Owns an lg_device*. Device holds a reference to it (DangerousAddRef) for the whole of an
    // operation, its call and the reading of its outcome, so Dispose on another thread frees the
    // handle only when that operation is over.
    //
    // ReleaseHandle takes no lock of ours. It runs on the thread that drops the last reference:
    // the one that called Dispose (a trace handler among them: lg_device_free is safe there and
    // frees the handle once the running exchange ends), the one whose operation ends after a
    // Dispose, or the runtime's finalizer thread, which never runs a trace handler.
    internal sealed class DeviceHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        private DeviceHandle() : base(true)
        {
        }

        protected override bool ReleaseHandle()
        {
            NativeMethods.lg_device_free(handle);
            return true;
        }
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void TraceCallback(IntPtr user, IntPtr line);

    internal static class NativeMethods
    {
        private const string Lib = "lgdriver";

        internal const int ApduMin = 4;
        internal const int ApduMax = 285;
        internal const int AnswerMax = 286;
        internal const int TimestampSize = 7;
        internal const int KcvSize = 3;
        internal const int DurationBuckets = 12;
        internal const int StatisticsPortSize = 256;

        // The port goes out in the platform's narrow encoding: the system code page on Windows,
        // where the library opens it with CreateFileA, and UTF-8 elsewhere, as file names are.
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern DeviceHandle lg_device_new(string port, int generation);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void lg_device_free(IntPtr dev);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_set_keep_open(IntPtr dev, int keepOpen);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_identify(IntPtr dev, out NativeIdentity identity);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_timestamp(IntPtr dev, [Out] byte[] stamp);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_init_working_key(IntPtr dev, [Out] byte[] kcv);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_card_power_on(IntPtr dev, [Out] byte[] atr,
                                                    UIntPtr capacity, out UIntPtr atrLen);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_card_warm_reset(IntPtr dev, [Out] byte[] atr,
                                                      UIntPtr capacity, out UIntPtr atrLen);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_card_cold_reset(IntPtr dev, uint parameter,
                                                      [Out] byte[] atr, UIntPtr capacity,
                                                      out UIntPtr atrLen);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_card_power_off(IntPtr dev);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_card_apdu(IntPtr dev, [In] byte[] apdu,
                                                UIntPtr apduLen, [Out] byte[] response,
                                                UIntPtr capacity, out UIntPtr responseLen,
                                                out ushort sw);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_last_answer(IntPtr dev, [Out] byte[] data,
                                                  UIntPtr capacity, out UIntPtr len);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_last_outcome(IntPtr dev, out NativeOutcome outcome);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_last_failure(IntPtr dev);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lg_failure_text(int failure);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_statistics_of(IntPtr dev, ref NativeStatistics statistics);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr lg_statistics_count();

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lg_statistics_at(UIntPtr index, ref NativeStatistics statistics);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern double lg_duration_bound(UIntPtr index);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lg_result_text(ushort code, int generation);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void lg_set_trace(TraceCallback? fn, IntPtr user);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lg_version();

        // The path goes out as the port does: the system code page on Windows, UTF-8 elsewhere.
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int lg_set_trace_file(string? path);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lg_last_trace_error();

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lg_trace_port();

        // A NUL-terminated UTF-8 string of the library. The system's ANSI decoding would turn
        // the accents of the result texts into garbage on Windows.
        internal static string Utf8(IntPtr text)
        {
            if (text == IntPtr.Zero) return string.Empty;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            if (length == 0) return string.Empty;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return System.Text.Encoding.UTF8.GetString(bytes);
        }

        // A trace line as a file shows it: every terminal colour sequence (ESC '[' up to and
        // including its final byte, '@' to '~') left out. Done on the bytes, before decoding, so
        // that it drops exactly what the library's own file writer drops.
        internal static string TraceText(IntPtr line)
        {
            if (line == IntPtr.Zero) return string.Empty;
            int length = 0;
            while (Marshal.ReadByte(line, length) != 0) ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(line, bytes, 0, length);
            int kept = 0;
            for (int i = 0; i < length; ++i)
            {
                if (bytes[i] == 0x1B && i + 1 < length && bytes[i + 1] == (byte)'[')
                {
                    i += 2;
                    while (i < length && (bytes[i] < 0x40 || bytes[i] > 0x7E)) ++i;
                    continue;  // the final byte, at i, goes too
                }
                bytes[kept++] = bytes[i];
            }
            return System.Text.Encoding.UTF8.GetString(bytes, 0, kept);
        }

        // The same for a fixed char array of a struct: up to its first NUL.
        internal static string Utf8(byte[]? text)
        {
            if (text == null) return string.Empty;
            int length = Array.IndexOf(text, (byte)0);
            if (length < 0) length = text.Length;
            return System.Text.Encoding.UTF8.GetString(text, 0, length);
        }
    }
}
