// Every delegate that an assembly built from OlunPcSdk.cs can hand to the
// library must be a static method marked [MonoPInvokeCallback(typeof(D))]
// for its own delegate type D: Unity's ahead-of-time compiler (IL2CPP) makes
// a native entry only for those, and a delegate of any other method crashes
// there when the library calls it.
//   mono CallbackCheck.exe ASSEMBLY
// The delegate types are those of the parameters of the assembly's DllImport
// methods. Checked: each is marked [UnmanagedFunctionPointer]; every place in
// the assembly's code that makes a delegate of such a type (ldftn, then
// newobj of the delegate) names a static method with the attribute for that
// type; every static field of such a type holds one. Exits 1 with a line for
// each fault, 0 with a summary.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

internal static class CallbackCheck
{
    private const BindingFlags Everything = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static |
                                            BindingFlags.Instance | BindingFlags.DeclaredOnly;

    private static readonly List<string> Faults = new List<string>();

    private static int Main(string[] args)
    {
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: CallbackCheck.exe ASSEMBLY");
            return 2;
        }
        Assembly assembly = Assembly.LoadFrom(args[0]);
        Type[] types = assembly.GetTypes();
        var callbackTypes = new HashSet<Type>(
            types.SelectMany(t => t.GetMethods(Everything))
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0)
                .SelectMany(m => m.GetParameters())
                .Select(p => p.ParameterType)
                .Where(t => typeof(Delegate).IsAssignableFrom(t)));
        if (callbackTypes.Count == 0) Faults.Add("no DllImport method takes a delegate: is this the binding?");
        foreach (Type callback in callbackTypes)
            if (callback.GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false).Length == 0)
                Faults.Add(callback + " has no [UnmanagedFunctionPointer]");

        int made = 0, held = 0;
        foreach (Type type in types)
        {
            foreach (MethodBase method in type.GetMethods(Everything).Cast<MethodBase>().Concat(type.GetConstructors(Everything)))
                made += CheckDelegatesMadeIn(method, callbackTypes);
            foreach (FieldInfo field in type.GetFields(BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static |
                                                       BindingFlags.DeclaredOnly))
            {
                if (!callbackTypes.Contains(field.FieldType)) continue;
                held++;
                RuntimeHelpers.RunClassConstructor(type.TypeHandle);
                var value = (Delegate)field.GetValue(null);
                if (value == null) Faults.Add(type + "." + field.Name + " holds no delegate");
                else CheckTarget(value.Method, field.FieldType, type + "." + field.Name);
            }
        }
        if (made == 0) Faults.Add("no delegate of " + string.Join(", ", callbackTypes) + " is made anywhere");
        foreach (string fault in Faults) Console.WriteLine("FAIL " + fault);
        if (Faults.Count > 0) return 1;
        Console.WriteLine("callbacks: " + string.Join(", ", callbackTypes.Select(t => t.Name)) + "; " + made +
                          " made, " + held + " held in static fields, each a static method marked for its type");
        return 0;
    }

    private static void CheckTarget(MethodBase target, Type callback, string where)
    {
        string name = target.DeclaringType + "." + target.Name;
        if (!target.IsStatic) Faults.Add(where + ": " + name + " is not static");
        bool marked = target.GetCustomAttributesData().Any(
            a => a.AttributeType.Name == "MonoPInvokeCallbackAttribute" && a.AttributeType.Namespace == "AOT" &&
                 a.ConstructorArguments.Count == 1 && Equals(a.ConstructorArguments[0].Value, callback));
        if (!marked) Faults.Add(where + ": " + name + " is not marked [AOT.MonoPInvokeCallback(typeof(" + callback.Name + "))]");
    }

    // The delegates of the callback types that `method` makes; each must come
    // from an ldftn of a fitting method just before the delegate's newobj.
    private static int CheckDelegatesMadeIn(MethodBase method, HashSet<Type> callbackTypes)
    {
        MethodBody body;
        try
        {
            body = method.GetMethodBody();
        }
        catch (Exception)
        {
            return 0;
        }
        if (body == null) return 0;
        byte[] il = body.GetILAsByteArray();
        Module module = method.Module;
        int count = 0;
        MethodBase loaded = null;
        for (int at = 0; at < il.Length;)
        {
            OpCode op = il[at] == 0xFE ? TwoByte[il[at + 1]] : OneByte[il[at]];
            int operandAt = at + op.Size;
            int token = op.OperandType == OperandType.InlineMethod ? BitConverter.ToInt32(il, operandAt) : 0;
            at = operandAt + OperandSize(op, il, operandAt);
            if (op == OpCodes.Ldftn || op == OpCodes.Ldvirtftn)
            {
                loaded = op == OpCodes.Ldftn ? module.ResolveMethod(token) : null;
                continue;
            }
            if (op == OpCodes.Newobj)
            {
                MethodBase constructor = module.ResolveMethod(token);
                if (callbackTypes.Contains(constructor.DeclaringType))
                {
                    count++;
                    string where = method.DeclaringType + "." + method.Name;
                    if (loaded == null)
                        Faults.Add(where + " makes a " + constructor.DeclaringType.Name + " of a virtual or unknown method");
                    else
                        CheckTarget(loaded, constructor.DeclaringType, where);
                }
            }
            loaded = null;
        }
        return count;
    }

    private static readonly OpCode[] OneByte = new OpCode[0x100];
    private static readonly OpCode[] TwoByte = new OpCode[0x100];

    static CallbackCheck()
    {
        foreach (FieldInfo field in typeof(OpCodes).GetFields(BindingFlags.Public | BindingFlags.Static))
        {
            var op = (OpCode)field.GetValue(null);
            var value = (ushort)op.Value;
            if (op.Size == 1) OneByte[value] = op;
            else TwoByte[value & 0xFF] = op;
        }
    }

    private static int OperandSize(OpCode op, byte[] il, int at)
    {
        switch (op.OperandType)
        {
        case OperandType.InlineNone: return 0;
        case OperandType.ShortInlineBrTarget:
        case OperandType.ShortInlineI:
        case OperandType.ShortInlineVar: return 1;
        case OperandType.InlineVar: return 2;
        case OperandType.InlineI8:
        case OperandType.InlineR: return 8;
        case OperandType.InlineSwitch: return 4 + 4 * BitConverter.ToInt32(il, at);
        default: return 4;
        }
    }
}
